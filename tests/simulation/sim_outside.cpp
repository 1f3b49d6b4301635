#include "sim_outside.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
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

bool chance(Rng& rng, double p) {
  return std::uniform_real_distribution<double>(0, 1)(rng) < p;
}

template <typename T>
T pick(Rng& rng, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

HttpAnswer errcode(long code) {
  return {.status = 200,
          .statusText = "200 OK",
          .body = R"({"errcode":)" + std::to_string(code) + R"(,"errmsg":"simulated"})"};
}

WechatTransport::Answer answerOf(Reply answer) {
  switch (answer) {
    case Reply::kTaken:
      return errcode(0);
    case Reply::kForGood:
      return errcode(40003);
    case Reply::kBusy:
      return errcode(-1);
    case Reply::kMinuteQuota:
      return errcode(45011);
    case Reply::kDailyQuota:
      return errcode(45009);
    case Reply::kNoPermission:
      return errcode(48001);
    case Reply::kAddressRefused:
      return errcode(40164);
    case Reply::kExpired:
      return errcode(42001);
    case Reply::kUnreachable:
      return notifier::failedDelivery(std::string(notifier::kCauseWechatUnreachable),
                                      "simulated: connection refused", Retry::kMayPass);
    case Reply::kNoAnswerTaken:
    case Reply::kNoAnswerLost:
      return notifier::failedDelivery("no answer from WeChat; the message may have been delivered",
                                      "simulated: connection closed", Retry::kUncertain);
    case Reply::kServerError:
      return HttpAnswer{.status = 503, .statusText = "503 Service Unavailable", .body = {}};
  }
  return errcode(0);
}

}  // namespace

bool taken(Reply answer) {
  return answer == Reply::kTaken || answer == Reply::kNoAnswerTaken ||
         answer == Reply::kServerError;
}

Weather Weather::drawn(Rng& rng) {
  Weather weather;
  weather.failureRate = pick<double>(rng, {0.0, 0.1, 0.3, 0.7});
  const std::vector<Reply> all = {
      Reply::kForGood,       Reply::kBusy,           Reply::kMinuteQuota, Reply::kDailyQuota,
      Reply::kNoPermission,  Reply::kAddressRefused, Reply::kExpired,     Reply::kUnreachable,
      Reply::kNoAnswerTaken, Reply::kNoAnswerLost,   Reply::kServerError};
  const std::size_t kinds = std::uniform_int_distribution<std::size_t>(1, 3)(rng);
  for (std::size_t i = 0; i < kinds; ++i) weather.failures.push_back(pick(rng, all));
  weather.tokenFailureRate = pick<double>(rng, {0.0, 0.0, 0.1});
  const long code = pick<long>(rng, {200, 200, 200, 200, 200, 200, 503, -1});
  weather.statusCode = code < 0 ? std::nullopt : std::optional<long>(code);
  // At most one fault a run: they meet across runs, where the journal carries them.
  switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
    case 0:
    case 1:
      weather.stopAtEvent = std::uniform_int_distribution<long>(0, 30)(rng);
      if (chance(rng, 0.5)) {
        weather.stopAgainAtEvent =
            weather.stopAtEvent + std::uniform_int_distribution<long>(0, 8)(rng);
      }
      break;
    case 2:
    case 3:
      weather.killAtEvent = std::uniform_int_distribution<long>(0, 30)(rng);
      break;
    case 4:
      weather.killAtByte = std::uniform_int_distribution<long>(0, 3000)(rng);
      break;
    case 5:
      weather.fullAtByte = std::uniform_int_distribution<long>(0, 3000)(rng);
      break;
    default:
      break;
  }
  return weather;
}

// WeChat: each post's answer drawn as it starts; the followers take the notice right then, so
// that a kill before the answer leaves a post WeChat took and the journal does not know of.
class SimOutside::Wechat final : public WechatTransport {
 public:
  Wechat(SimOutside& outside, notifier::EventLoop& loop) : outside_(outside), loop_(loop) {}

  void start(PostId id, std::string_view, std::string_view body, Done done) override {
    const std::string openid = nlohmann::json::parse(body).at("touser").get<std::string>();
    const std::size_t position = outside_.followers_.positionOf.at(openid);
    const Reply answer = outside_.draw();
    if (taken(answer)) {
      ++outside_.followers_.takes[position - 1];
      outside_.observed_.takenNow.push_back(position);
    }
    note(answer);
    outside_.event();
    const auto latency =
        std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 300)(outside_.rng_));
    answers_[id] = loop_.at(loop_.now() + latency, [this, id, answer, done = std::move(done)] {
      answers_.erase(id);
      outside_.event();
      done(answerOf(answer));
    });
  }

  // The post's answer never comes; WeChat took the notice or not, as drawn at its start.
  void cancel(PostId id) override {
    if (const auto found = answers_.find(id); found != answers_.end()) {
      loop_.cancel(found->second);
      answers_.erase(found);
    }
  }

 private:
  void note(Reply answer) {
    Observed& seen = outside_.observed_;
    if (answer == Reply::kDailyQuota || answer == Reply::kNoPermission ||
        answer == Reply::kAddressRefused) {
      seen.limitHit = true;
    }
    seen.unreachableInARow = answer == Reply::kUnreachable ? seen.unreachableInARow + 1
                             : taken(answer)               ? 0
                                                           : seen.unreachableInARow;
    if (seen.unreachableInARow >= 10) seen.limitHit = true;
  }

  SimOutside& outside_;
  notifier::EventLoop& loop_;
  std::map<PostId, notifier::EventLoop::TimerId> answers_;
};

class SimOutside::Tokens final : public notifier::TokenSource {
 public:
  Tokens(SimOutside& outside, notifier::EventLoop& loop) : outside_(outside), loop_(loop) {}

  void readToken(Done done) override {
    Token token = chance(outside_.rng_, outside_.weather_.tokenFailureRate)
                      ? Token(notifier::failedDelivery("token cache unreachable",
                                                       "simulated: refused", Retry::kMayPass))
                      : Token(std::string("simulated-token"));
    loop_.defer([done = std::move(done), token = std::move(token)] { done(token); });
  }

 private:
  SimOutside& outside_;
  notifier::EventLoop& loop_;
};

class SimOutside::Stop final : public notifier::StopSource {
 public:
  explicit Stop(const Observed& observed) : observed_(observed) {}
  int wakeFd() const override { return -1; }
  std::optional<int> received() const override {
    return observed_.stopFired ? std::optional<int>(SIGTERM) : std::nullopt;
  }
  bool receivedAgain() const override { return observed_.stopFired && observed_.stopAgainFired; }

 private:
  const Observed& observed_;
};

// The journal's disk: the bytes before the chosen one are written, then the disk is full or the
// process is killed.
class SimOutside::Disk final : public notifier::JournalDevice {
 public:
  Disk(const Weather& weather, Observed& observed) : weather_(weather), observed_(observed) {}

  bool write(int fd, std::string_view bytes) override {
    const long end = written_ + static_cast<long>(bytes.size());
    for (const long at : {weather_.killAtByte, weather_.fullAtByte}) {
      if (at < written_ || at >= end) continue;
      static_cast<void>(
          notifier::writeAll(fd, bytes.substr(0, static_cast<std::size_t>(at - written_))));
      written_ = at;
      if (at == weather_.killAtByte) throw SimulatedKill{};
      observed_.diskFull = true;
      errno = ENOSPC;
      return false;
    }
    written_ = end;
    return notifier::writeAll(fd, bytes);
  }
  // A kill loses nothing the kernel has; only a power cut would, which is not simulated.
  bool sync(int) override { return true; }

 private:
  const Weather& weather_;
  Observed& observed_;
  long written_ = 0;
};

SimOutside::SimOutside(Weather weather, Followers& followers, Rng& rng,
                       notifier::EnvironmentLookup environment)
    : weather_(std::move(weather)),
      followers_(followers),
      rng_(rng),
      disk_(std::make_unique<Disk>(weather_, observed_)) {
  outside_.environment = std::move(environment);
  outside_.openLoop = [this] {
    auto loop = notifier::EventLoop::openWithVirtualTime(std::chrono::steady_clock::now());
    if (loop) loop_ = loop->get();
    return loop;
  };
  outside_.installStop =
      [this]() -> std::expected<std::unique_ptr<notifier::StopSource>, std::string> {
    return std::make_unique<Stop>(observed_);
  };
  outside_.tokens = [this](notifier::EventLoop& loop, const notifier::Settings&,
                           const notifier::StopRequest&) {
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
    if (!weather_.statusCode) return std::unexpected(std::string("simulated: no answer"));
    return notifier::StatusAnswer{.statusCode = *weather_.statusCode};
  };
  outside_.journalDevice = disk_.get();
}

SimOutside::~SimOutside() = default;

void SimOutside::event() {
  const long now = events_++;
  if (now == weather_.stopAtEvent) observed_.stopFired = true;
  if (now == weather_.stopAgainAtEvent) observed_.stopAgainFired = true;
  if (now == weather_.killAtEvent) throw SimulatedKill{};
}

Reply SimOutside::draw() {
  if (weather_.failures.empty() || !chance(rng_, weather_.failureRate)) return Reply::kTaken;
  return pick(rng_, weather_.failures);
}

}  // namespace sim
