/*
 * Plays one run's surroundings from weather drawn beforehand: answers to posts, token reads,
 * stops, the status check and the journal's disk. The constructor gives the run callbacks that
 * build these parts, which share one random generator, one Observed record and one dead flag. Each
 * post started, each answer and each token read's end is counted by event(), which may raise a
 * stop flag or throw SimulatedKill; the disk counts its bytes and syncs by itself. Once the throw
 * has left the run, ended() must be called, or a power cut takes nothing from the files. Draws
 * come from the shared generator in call order, so adding or moving one changes what a seed gives.
 */
#include "sim_outside.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "notifier/base/file_io.h"
#include "notifier/delivery/delivery_failure.h"

namespace sim {
namespace {

using notifier::DeliveryFailure;
using notifier::HttpAnswer;
using notifier::Retry;
using notifier::WechatTransport;

// The draw lies in [0, 1), so a p of 0 never comes true, yet it still uses up a number from the
// generator.
bool chance(Rng& rng, double p) {
  return std::uniform_real_distribution<double>(0, 1)(rng) < p;
}

// The list must not be empty, as size() - 1 would wrap round. An entry listed twice is twice as
// likely: {0.0, 0.0, 0.1} gives 0.1 one time in three.
template <typename T>
T pick(Rng& rng, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

// The upper end is included: a most of 8 gives 0 to 8, nine values. It must not be negative.
long below(Rng& rng, long most) {
  return std::uniform_int_distribution<long>(0, most)(rng);
}

// Empty for the four replies that carry no errcode; answerOf and replyName handle those after
// this. Test whether there is a value, not the value itself, since kTaken gives 0.
std::optional<long> errcodeOf(Reply answer) {
  switch (answer) {
    case Reply::kTaken:
      return 0;
    case Reply::kNotFollower:
      return 40003;
    case Reply::kUnfollowed:
      return 43004;
    case Reply::kNotWritten:
      return 45015;
    case Reply::kTooMany:
      return 45047;
    case Reply::kBusy:
      return -1;
    case Reply::kMinuteQuota:
      return 45011;
    case Reply::kDailyQuota:
      return 45009;
    case Reply::kNoPermission:
      return 48001;
    case Reply::kAddressRefused:
      return 40164;
    case Reply::kTokenInvalid:
      return 40001;
    case Reply::kTokenWrong:
      return 40014;
    case Reply::kTokenMissing:
      return 41001;
    case Reply::kExpired:
      return 42001;
    case Reply::kUnreachable:
    case Reply::kNoAnswerTaken:
    case Reply::kNoAnswerLost:
    case Reply::kServerError:
      break;
  }
  return std::nullopt;
}

// A refusal with an errcode is still an HTTP 200, told apart only by its body: kBusy becomes
// {"errcode":-1,"errmsg":"simulated"}.
WechatTransport::Answer answerOf(Reply answer) {
  if (const std::optional<long> code = errcodeOf(answer)) {
    return HttpAnswer{
        .status = 200,
        .statusText = "200 OK",
        .body = R"({"errcode":)" + std::to_string(*code) + R"(,"errmsg":"simulated"})"};
  }
  switch (answer) {
    case Reply::kUnreachable:
      return notifier::failedDelivery(std::string(notifier::kCauseWechatUnreachable),
                                      "simulated: connection refused", Retry::kMayPass);
    case Reply::kServerError:
      return HttpAnswer{.status = 503, .statusText = "503 Service Unavailable", .body = {}};
    // Both lost answers look the same to the run, whether WeChat took the notice or not; only
    // Observed and Followers keep the difference.
    default:
      return notifier::failedDelivery("no answer from WeChat; the message may have been delivered",
                                      "simulated: connection closed", Retry::kUncertain);
  }
}

}  // namespace

Scope scopeOf(Reply answer) {
  switch (answer) {
    case Reply::kTaken:
      return Scope::kTaken;
    case Reply::kNotFollower:
    case Reply::kUnfollowed:
    case Reply::kNotWritten:
    case Reply::kTooMany:
      return Scope::kFollower;
    case Reply::kDailyQuota:
    case Reply::kNoPermission:
    case Reply::kAddressRefused:
    case Reply::kTokenInvalid:
    case Reply::kTokenWrong:
    case Reply::kTokenMissing:
      return Scope::kAccount;
    case Reply::kExpired:
      return Scope::kExpired;
    case Reply::kBusy:
    case Reply::kMinuteQuota:
    case Reply::kUnreachable:
      return Scope::kPassing;
    case Reply::kNoAnswerTaken:
    case Reply::kNoAnswerLost:
    // Uncertain although taken() is true for it: the scope follows what the run can tell from a
    // 503, taken() what really became of the notice.
    case Reply::kServerError:
      return Scope::kUncertain;
  }
  return Scope::kUncertain;
}

// Two of these three never tell the run of their success, so the followers' takes can be higher
// than the run has reason to believe.
bool taken(Reply answer) {
  return answer == Reply::kTaken || answer == Reply::kNoAnswerTaken ||
         answer == Reply::kServerError;
}

std::string replyName(Reply answer) {
  // The errcode goes first, so a taken post reads "0" and the default below is left with
  // kServerError alone.
  if (const std::optional<long> code = errcodeOf(answer)) return std::to_string(*code);
  switch (answer) {
    case Reply::kUnreachable:
      return "unreachable";
    case Reply::kNoAnswerTaken:
      return "no-answer(taken)";
    case Reply::kNoAnswerLost:
      return "no-answer(lost)";
    default:
      return "503";
  }
}

Weather Weather::drawn(Rng& rng, std::size_t recipients) {
  Weather weather;
  // The range in which a moment is drawn: 10 recipients give 40 events, as 30 is under the floor,
  // and 100 give 300. A moment beyond the run's last event never comes, and the run then passes
  // without that fault.
  const long events = std::max<long>(40, 3 * static_cast<long>(recipients));
  const long bytes = std::max<long>(3000, 200 * static_cast<long>(recipients));
  weather.failureRate = pick<double>(rng, {0.0, 0.1, 0.3, 0.7});
  // kExpired stands twice among the 18 entries, so one draw gives it with a chance of 2 in 18.
  const std::vector<Reply> all = {
      Reply::kNotFollower,    Reply::kUnfollowed,   Reply::kNotWritten,  Reply::kTooMany,
      Reply::kBusy,           Reply::kMinuteQuota,  Reply::kDailyQuota,  Reply::kNoPermission,
      Reply::kAddressRefused, Reply::kTokenInvalid, Reply::kTokenWrong,  Reply::kTokenMissing,
      Reply::kExpired,        Reply::kExpired,      Reply::kUnreachable, Reply::kNoAnswerTaken,
      Reply::kNoAnswerLost,   Reply::kServerError};
  // Few kinds a run, so that the same failure comes back often enough to form a row. The draws may
  // repeat, so three draws can still mean a single kind.
  const std::size_t kinds = std::uniform_int_distribution<std::size_t>(1, 3)(rng);
  for (std::size_t i = 0; i < kinds; ++i) weather.failures.push_back(pick(rng, all));
  weather.tokenFailureRate = pick<double>(rng, {0.0, 0.0, 0.1});
  weather.tokenLatencyMs = pick<int>(rng, {0, 0, 20, 150});
  // Six in eight checks answer 200, one answers 503, and one gets no answer; -1 only marks that
  // last case until the next line turns it into nullopt.
  const long code = pick<long>(rng, {200, 200, 200, 200, 200, 200, 503, -1});
  weather.statusCode = code < 0 ? std::nullopt : std::optional<long>(code);
  weather.asyncSync = chance(rng, 0.5);
  weather.syncLatencyMs = std::uniform_int_distribution<int>(1, 60)(rng);
  weather.cutKeepsPart = chance(rng, 0.5);
  // At most one fault a run, but a stop with a full disk: they meet across runs, where the
  // journal carries them.
  switch (std::uniform_int_distribution<int>(0, 13)(rng)) {
    case 0:
    case 1:
      weather.stopAtEvent = below(rng, events);
      // The second stop comes 0 to 8 events after the first: with a first at 12, from 12 to 20. At
      // 0 both fire on the same event.
      if (chance(rng, 0.5)) weather.stopAgainAtEvent = weather.stopAtEvent + below(rng, 8);
      break;
    case 2:
      (chance(rng, 0.5) ? weather.stopAtStartUp : weather.stopAtStatusCheck) = true;
      break;
    case 3:
      weather.killAtEvent = below(rng, events);
      break;
    case 4:
    case 5:
      // Half of them in the first moments, while the first starts wait for the disk.
      weather.cutAtEvent = below(rng, chance(rng, 0.5) ? 6 : events);
      break;
    case 6:
      weather.killAtByte = below(rng, bytes);
      break;
    case 7:
      weather.fullAtByte = below(rng, bytes);
      // A stop may come while the sends under way finish after the disk filled.
      if (chance(rng, 0.5)) weather.stopAtEvent = below(rng, events);
      break;
    case 8:
      // Syncs are counted from 0, so this fails the first, second or third.
      weather.failSyncAt = below(rng, 3);
      break;
    default:
      break;
  }
  return weather;
}

// WeChat: each post's answer drawn as it goes out; the followers take the notice right then, so
// that a kill before the answer leaves a post WeChat took and the journal does not know of.
class SimOutside::Wechat final : public WechatTransport {
 public:
  Wechat(SimOutside& outside, notifier::EventLoop& loop) : outside_(outside), loop_(loop) {}

  // Some posts wait a moment for their connection first: none of the body is on the wire yet,
  // and a stop at once then must leave them not sent.
  void start(PostId id, std::string_view, std::string_view body, Done done) override {
    // The body must be JSON with a touser string that positionOf knows; anything else throws out
    // of start.
    const std::string openid = nlohmann::json::parse(body).at("touser").get<std::string>();
    const std::size_t position = outside_.followers_.positionOf.at(openid);
    if (!chance(outside_.rng_, kConnectingShare)) {
      // The post goes out before its event is counted, so a kill on that event finds the notice
      // already taken and recorded.
      goOut(id, position, std::move(done));
      outside_.event();
      return;
    }
    const auto connecting =
        std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 50)(outside_.rng_));
    // kTaken only fills the field here: the answer is drawn in goOut, and cancel reads it only
    // once onWire is true.
    posts_[id] = {position, Reply::kTaken, false,
                  loop_.at(loop_.now() + connecting, [this, id, position, done = std::move(done)] {
                    // goOut puts a new entry under the same id. No event is counted here, as start
                    // already counted this post, so both ways of starting cost one event.
                    posts_.erase(id);
                    goOut(id, position, done);
                  })};
    outside_.event();
  }

  Progress progress(PostId id) const override {
    const auto found = posts_.find(id);
    // An id is dropped once it is answered or cancelled, so an unknown id reads as answered.
    if (found == posts_.end()) return Progress::kAnswered;
    return found->second.onWire ? Progress::kBodyOut : Progress::kUnsent;
  }

  // The post's answer never comes; WeChat took the notice or not, as drawn when it went out, and
  // saw nothing of one still waiting for its connection.
  void cancel(PostId id) override {
    if (const auto found = posts_.find(id); found != posts_.end()) {
      // Left running, the timer would send out a post that was given up, or look up an erased id
      // with at(), which throws.
      loop_.cancel(found->second.timer);
      if (found->second.onWire) {
        outside_.observed_.happenings.push_back(
            {Happening::Kind::kCancelled, found->second.position, found->second.answer});
      }
      posts_.erase(found);
    }
  }

 private:
  static constexpr double kConnectingShare = 0.25;

  // A post from its start until its answer or its cancel. The timer is for whatever comes next:
  // the end of the connecting while onWire is false, the answer afterwards.
  struct Post {
    std::size_t position;
    Reply answer;
    bool onWire;
    notifier::EventLoop::TimerId timer;
  };

  // The body reaches WeChat, which draws its answer now.
  void goOut(PostId id, std::size_t position, Done done) {
    const Reply answer = outside_.draw();
    Observed& seen = outside_.observed_;
    // takes adds up over every run of the history, takenNow covers this run alone. Positions count
    // from 1, hence the - 1.
    if (taken(answer)) {
      ++outside_.followers_.takes[position - 1];
      seen.takenNow.push_back(position);
    }
    seen.happenings.push_back({Happening::Kind::kPosted, position, answer});
    const auto latency =
        std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 300)(outside_.rng_));
    posts_[id] = {position, answer, true,
                  loop_.at(loop_.now() + latency, [this, id, done = std::move(done)] {
                    // Copied, since the entry is erased before its values are used; by the time
                    // done runs, progress() already says answered.
                    const Post post = posts_.at(id);
                    posts_.erase(id);
                    // Counted before the answer is noted or handed over: a kill here leaves a
                    // kPosted with no kAnswered, an answer the run never read.
                    outside_.event();
                    outside_.observed_.happenings.push_back(
                        {Happening::Kind::kAnswered, post.position, post.answer});
                    // Noted before done, so that limitHit already holds when the run acts on the
                    // answer.
                    note(post.answer);
                    done(answerOf(post.answer));
                  })};
  }

  // What the run learns of the account and the network, in the order it reads the answers: ten
  // posts without a connection are in a row as their answers come, not as they went out.
  void note(Reply answer) {
    Observed& seen = outside_.observed_;
    // kExpired has a scope of its own and so is named apart; even a first 42001 sets the flag.
    // Nothing clears it during the run.
    if (scopeOf(answer) == Scope::kAccount || answer == Reply::kExpired) seen.limitHit = true;
    // Only a taken post ends the row; other refusals leave the count as it is. Six unreachable,
    // one 40003 and four more unreachable make ten.
    seen.unreachableInARow = answer == Reply::kUnreachable ? seen.unreachableInARow + 1
                             : taken(answer)               ? 0
                                                           : seen.unreachableInARow;
    if (seen.unreachableInARow >= 10) seen.limitHit = true;
  }

  SimOutside& outside_;
  notifier::EventLoop& loop_;
  std::map<PostId, Post> posts_;
};

class SimOutside::Tokens final : public notifier::TokenSource {
 public:
  Tokens(SimOutside& outside, notifier::EventLoop& loop) : outside_(outside), loop_(loop) {}

  void readToken(Done done) override {
    // Failure and latency are both drawn when the read starts, so the generator's order does not
    // hang on when the timer fires.
    const bool fails = chance(outside_.rng_, outside_.weather_.tokenFailureRate);
    const auto latency = std::chrono::milliseconds(
        std::uniform_int_distribution<int>(0, outside_.weather_.tokenLatencyMs)(outside_.rng_));
    loop_.at(loop_.now() + latency, [this, fails, done = std::move(done)] {
      // A kill on this event ends the run before the failure is counted or done is called.
      outside_.event();
      if (!fails) return done(std::string("simulated-token"));
      ++outside_.observed_.tokenFailures;
      done(notifier::failedDelivery("token cache unreachable", "simulated: refused",
                                    Retry::kMayPass));
    });
  }

 private:
  SimOutside& outside_;
  notifier::EventLoop& loop_;
};

// Holds no state: it reads the flags that event() and the start-up callbacks set in Observed, so a
// stop shows the next time the run asks.
class SimOutside::Stop final : public notifier::StopSource {
 public:
  explicit Stop(const Observed& observed) : observed_(observed) {}
  // No real signal is delivered, so there is no descriptor to wait on.
  int wakeFd() const override { return -1; }
  std::optional<int> received() const override {
    return observed_.stopFired ? std::optional<int>(SIGTERM) : std::nullopt;
  }
  bool receivedAgain() const override { return observed_.stopFired && observed_.stopAgainFired; }

 private:
  const Observed& observed_;
};

// The journal's disk: what the kernel took and what it has synced, file by file. The bytes before
// a chosen one are written, then the disk is full or the process is killed; a chosen sync fails;
// a power cut keeps only what was synced (and maybe a random part of the rest).
class SimOutside::Disk final : public notifier::JournalDevice {
 public:
  explicit Disk(SimOutside& outside) : outside_(outside), weather_(outside.weather_) {}

  bool write(int fd, std::string_view bytes) override {
    if (dead()) return refused();
    // Must come before the first byte is written, because a file's size when first seen is taken
    // as already synced.
    fileOf(fd);
    const long end = written_ + static_cast<long>(bytes.size());
    // Positions run over all files together. With 100 bytes written and 50 to come, a limit of 120
    // lets 20 through; one of 150 lets all 50 through and strikes at the next write. The -1 of an
    // unset limit is always below written_ and is skipped.
    for (const long at : {weather_.killAtByte, weather_.fullAtByte}) {
      if (at < written_ || at >= end) continue;
      static_cast<void>(
          notifier::writeAll(fd, bytes.substr(0, static_cast<std::size_t>(at - written_))));
      // Staying at the limit keeps the disk full: the next write that has bytes meets it again and
      // gets none of them in.
      written_ = at;
      // die() throws, so a kill never sets diskFull.
      if (at == weather_.killAtByte) outside_.die();
      outside_.observed_.diskFull = true;
      errno = ENOSPC;
      return false;
    }
    written_ = end;
    return notifier::writeAll(fd, bytes);
  }

  bool sync(int fd) override {
    if (dead()) return refused();
    File& file = fileOf(fd);
    if (failsNow()) return false;
    // Only the count moves, with no fsync made: a power cut is played by cutPower, which shortens
    // the file to this size.
    file.synced = sizeOf(fd);
    return true;
  }

  bool startSync(int fd) override {
    if (!weather_.asyncSync || outside_.loop_ == nullptr) return false;
    // The size is taken now, so bytes written while the sync is under way are not covered by it.
    // The File pointer stays good as more files are added, since map entries do not move.
    under_ = Started{&fileOf(fd), sizeOf(fd),
                     outside_.loop_->now() + std::chrono::milliseconds(weather_.syncLatencyMs)};
    return true;
  }

  // True when no sync is under way, nullopt while one still runs. With wait set, it ends the sync
  // at once without moving the virtual clock. Whether it fails is settled here, not at its start.
  std::optional<bool> syncEnded(bool wait) override {
    if (!under_) return true;
    if (!wait && outside_.loop_->now() < under_->endsAt) return std::nullopt;
    const Started ended = *under_;
    under_.reset();
    if (dead()) return refused();
    if (failsNow()) return false;
    // A plain sync may have covered more in the meantime: one started at 400 bytes must not pull a
    // count of 700 back.
    ended.file->synced = std::max(ended.file->synced, ended.size);
    return true;
  }

  // What a power cut leaves of each file written: what was synced, and all or part of the rest.
  void cutPower() {
    for (auto& [inode, file] : files_) {
      std::error_code error;
      const auto size = static_cast<long>(std::filesystem::file_size(file.path, error));
      if (error || size <= file.synced) continue;
      // Both ends are possible: with 400 bytes synced of 1000, the file ends up between 400 and
      // 1000 long, and the cut may fall within a record.
      const long kept = weather_.cutKeepsPart ? below(outside_.rng_, size - file.synced) : 0;
      std::filesystem::resize_file(file.path, static_cast<std::uintmax_t>(file.synced + kept),
                                   error);
    }
  }

 private:
  struct File {
    std::string path;
    long synced = 0;
  };
  struct Started {
    File* file;
    long size;
    notifier::EventLoop::TimePoint endsAt;
  };

  // Once the process is dead, nothing it had under way reaches the disk, whatever its unwinding
  // asks for.
  bool dead() const { return outside_.dead_; }
  // Sets errno as a failing disk would, for callers that read it after a false.
  static bool refused() {
    errno = EIO;
    return false;
  }

  static long sizeOf(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? static_cast<long>(status.st_size) : 0;
  }

  // The file open on `fd`; what it held before this run wrote to it counts as synced.
  File& fileOf(int fd) {
    // Files are told apart by inode, so one opened again under another descriptor keeps its synced
    // count.
    struct stat status {};
    ::fstat(fd, &status);
    auto [found, added] = files_.try_emplace(status.st_ino);
    if (added) {
      // The path is kept because cutPower works after the run, when the descriptor may be closed.
      found->second.path =
          std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
      found->second.synced = static_cast<long>(status.st_size);
    }
    return found->second;
  }

  bool failsNow() {
    // Plain and background syncs share this count, and it moves on at each call, so at most one
    // sync fails in a run; -1 is never reached.
    if (syncs_++ != weather_.failSyncAt) return false;
    outside_.observed_.syncFailed = true;
    errno = EIO;
    return true;
  }

  SimOutside& outside_;
  const Weather& weather_;
  std::map<ino_t, File> files_;
  std::optional<Started> under_;
  long written_ = 0;
  long syncs_ = 0;
};

// weather_ must be declared before disk_, as Disk binds a reference to it. The callbacks capture
// this, so the object has to stay where it is.
SimOutside::SimOutside(Weather weather, Followers& followers, Rng& rng,
                       notifier::EnvironmentLookup environment,
                       std::chrono::system_clock::time_point wallTime)
    : weather_(std::move(weather)),
      followers_(followers),
      rng_(rng),
      disk_(std::make_unique<Disk>(*this)) {
  outside_.environment = std::move(environment);
  // The wall clock stands still for the whole run; only the loop's virtual time moves.
  outside_.wallClock = [wallTime] { return wallTime; };
  outside_.openLoop = [this] {
    auto loop = notifier::EventLoop::openWithVirtualTime(std::chrono::steady_clock::now());
    // The run owns the loop; this plain pointer lets Disk read its time. If opening fails it stays
    // null, and startSync then returns false.
    if (loop) loop_ = loop->get();
    return loop;
  };
  outside_.installStop =
      [this]() -> std::expected<std::unique_ptr<notifier::StopSource>, std::string> {
    return std::make_unique<Stop>(observed_);
  };
  outside_.tokens = [this](notifier::EventLoop& loop, const notifier::Settings&,
                           const notifier::StopRequest&) {
    // The stop is already there when the token source is handed over, before a first read can
    // begin.
    if (weather_.stopAtStartUp) observed_.stopFired = true;
    return std::unique_ptr<notifier::TokenSource>(std::make_unique<Tokens>(*this, loop));
  };
  outside_.wechat = [this](notifier::EventLoop& loop, const notifier::Settings&)
      -> std::expected<std::unique_ptr<WechatTransport>, std::string> {
    return std::make_unique<Wechat>(*this, loop);
  };
  outside_.statusCheck =
      [this](const notifier::Settings&, std::string_view,
             const notifier::StopRequest&) -> std::expected<notifier::StatusAnswer, std::string> {
    observed_.statusChecked = true;
    // The stop does not replace the check's result: the run still gets the drawn code or error
    // along with it.
    if (weather_.stopAtStatusCheck) observed_.stopFired = true;
    if (!weather_.statusCode) return std::unexpected(std::string("simulated: no answer"));
    return notifier::StatusAnswer{.statusCode = *weather_.statusCode};
  };
  outside_.journalDevice = disk_.get();
}

// Defined here, where Disk is a complete type, as its unique_ptr needs.
SimOutside::~SimOutside() = default;

void SimOutside::die() {
  // Set before the throw, because destructors that run on the way out may still write or sync the
  // journal, and Disk must refuse them.
  dead_ = true;
  throw SimulatedKill{};
}

void SimOutside::ended() {
  observed_.killed = true;
  // Works on what is on disk at the time of the call, so the run must have unwound first. Other
  // kills leave every written byte in place.
  if (observed_.powerCut) disk_->cutPower();
}

void SimOutside::event() {
  // Events count from 0, and an unset moment of -1 matches none. The stop flags are set before a
  // kill on the same event can throw.
  const long now = events_++;
  if (now == weather_.stopAtEvent) observed_.stopFired = true;
  if (now == weather_.stopAgainAtEvent) observed_.stopAgainFired = true;
  if (now == weather_.killAtEvent) die();
  if (now == weather_.cutAtEvent) {
    // Set before die(), which does not return; ended() reads it to tell a power cut from a kill.
    observed_.powerCut = true;
    die();
  }
}

Reply SimOutside::draw() {
  // The empty list is tested first: pick needs an entry, and healthy weather then uses no number
  // from the generator here.
  if (weather_.failures.empty() || !chance(rng_, weather_.failureRate)) return Reply::kTaken;
  return pick(rng_, weather_.failures);
}

}  // namespace sim
