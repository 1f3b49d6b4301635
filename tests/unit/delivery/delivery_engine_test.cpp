#include "notifier/delivery/delivery_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "notifier/delivery/send_policy.h"
#include "notifier/delivery/wechat_message.h"

namespace {

using namespace std::chrono_literals;
using notifier::DeliveryEngine;
using notifier::DeliveryFailure;
using notifier::HttpAnswer;
using notifier::Recipient;
using notifier::WechatTransport;
using Clock = std::chrono::steady_clock;

const std::string kAccepted = R"({"errcode":0,"errmsg":"ok"})";
const std::string kExpired = R"({"errcode":42001,"errmsg":"access_token expired"})";

// "post 3 T3": words joined by blanks, appended one by one (g++ 12 at -O3 wrongly reports
// -Wrestrict on `"literal" + std::string`).
std::string words(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) {
    if (!text.empty()) text.push_back(' ');
    text.append(part);
  }
  return text;
}

// The engine's loop, on a time that moves only when nothing is left to do before the next
// deadline: a test of many seconds runs at once, and its times are exact.
struct FakeClock {
  std::unique_ptr<notifier::EventLoop> loop =
      *notifier::EventLoop::openWithVirtualTime(Clock::time_point{});
  std::chrono::milliseconds sinceStart() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(loop->now() - Clock::time_point{});
  }
};

// Everything the engine did, in order, with the time it happened at.
struct Event {
  std::chrono::milliseconds at;
  std::string what;  // "read", "post <recipient> <token>", "answer <recipient>", "start <n>"...
  std::size_t recipient = 0;
};

class FakeTokens final : public notifier::TokenSource {
 public:
  FakeTokens(FakeClock& clock, std::vector<Event>& events) : clock_(clock), events_(events) {}
  // Answers at once, from the loop, as a token cache on the same machine would; or after what
  // `latencyFor` gives for the read (from 1), when set.
  void readToken(Done done) override {
    ++reads;
    events_.push_back({clock_.sinceStart(), "read"});
    Token token = failing ? Token(notifier::failedDelivery("token cache unreachable", "refused"))
                          : Token(std::string("T").append(std::to_string(reads)));
    if (latencyFor) {
      clock_.loop->at(clock_.loop->now() + latencyFor(reads),
                      [done = std::move(done), token = std::move(token)] { done(token); });
      return;
    }
    clock_.loop->defer([done = std::move(done), token = std::move(token)] { done(token); });
  }
  int reads = 0;
  bool failing = false;
  std::function<std::chrono::milliseconds(int read)> latencyFor;

 private:
  FakeClock& clock_;
  std::vector<Event>& events_;
};

// A WeChat that answers each post after `latency` (or what `latencyFor` gives, when set), with
// what `answerFor` gives for the recipient and its attempt (from 1); the engine's sleep moves the
// clock to the next answer or deadline.
class FakeWechat final : public WechatTransport {
 public:
  using AnswerFor = std::function<std::string(std::size_t recipient, int attempt)>;
  using LatencyFor = std::function<std::chrono::milliseconds(std::size_t recipient, int attempt)>;

  FakeWechat(FakeClock& clock, std::vector<Event>& events, std::chrono::milliseconds latency,
             AnswerFor answerFor)
      : clock_(clock), events_(events), latency_(latency), answerFor_(std::move(answerFor)) {}

  void start(PostId id, std::string_view token, std::string_view body, Done done) override {
    const std::size_t recipient = recipientOf(body);
    const int attempt = ++attempts_[recipient];
    events_.push_back(
        {clock_.sinceStart(), words({"post", std::to_string(recipient), token}), recipient});
    EXPECT_FALSE(inFlight_.contains(id)) << "post id " << id << " already under way";
    inFlight_.insert(id);
    mostInFlight = std::max(mostInFlight, inFlight_.size());
    recipients_[id] = recipient;
    answers_[id] = clock_.loop->at(
        clock_.loop->now() + (latencyFor ? latencyFor(recipient, attempt) : latency_),
        [this, id, recipient, answer = answerFor_(recipient, attempt), done = std::move(done)] {
          events_.push_back(
              {clock_.sinceStart(), words({"answer", std::to_string(recipient)}), recipient});
          inFlight_.erase(id);
          answers_.erase(id);
          Done answered = [this, id, done](Answer a) {
            handingOver_.erase(id);
            done(std::move(a));
          };
          const HttpAnswer http{.status = 200, .statusText = "200 OK", .body = answer};
          if (const auto later = handOverFor.find(recipient); later != handOverFor.end()) {
            // Read, and on its way to the engine.
            handingOver_.insert(id);
            clock_.loop->at(clock_.loop->now() + later->second,
                            [answered, http] { answered(http); });
            return;
          }
          answered(http);
        });
  }

  Progress progress(PostId id) const override {
    if (handingOver_.contains(id) || !answers_.contains(id)) return Progress::kAnswered;
    return unsentRecipients.contains(recipients_.at(id)) ? Progress::kUnsent : Progress::kBodyOut;
  }

  void cancel(PostId id) override {
    const auto found = answers_.find(id);
    if (found == answers_.end()) return;
    events_.push_back({clock_.sinceStart(), words({"cancel", std::to_string(id)})});
    clock_.loop->cancel(found->second);
    answers_.erase(found);
    inFlight_.erase(id);
  }

  std::size_t mostInFlight = 0;
  LatencyFor latencyFor;
  // Recipients whose posts never put a byte of their body on the wire (no connection yet).
  std::set<std::size_t> unsentRecipients;
  // Recipients whose answer, once read, takes this long more to reach the engine.
  std::map<std::size_t, std::chrono::milliseconds> handOverFor;

 private:
  // The recipients of these tests are named "o<number>".
  static std::size_t recipientOf(std::string_view body) {
    const std::size_t at = body.find("\"o") + 2;
    return std::stoul(std::string(body.substr(at, body.find('"', at) - at)));
  }

  FakeClock& clock_;
  std::vector<Event>& events_;
  std::chrono::milliseconds latency_;
  AnswerFor answerFor_;
  std::set<PostId> inFlight_;
  std::map<PostId, notifier::EventLoop::TimerId> answers_;
  std::map<PostId, std::size_t> recipients_;
  std::set<PostId> handingOver_;
  std::map<std::size_t, int> attempts_;
};

class NumberedRecipients final : public notifier::RecipientQueue {
 public:
  explicit NumberedRecipients(std::size_t count) : count_(count) {}
  std::optional<Recipient> next() override {
    if (next_ == count_) return std::nullopt;
    ++next_;
    identifier_ = std::string("o").append(std::to_string(next_));
    return Recipient{.position = next_, .identifier = identifier_};
  }

 private:
  std::size_t count_;
  std::size_t next_ = 0;
  std::string identifier_;
};

class Recorder final : public notifier::DeliveryObserver {
 public:
  Recorder(FakeClock& clock, std::vector<Event>& events) : clock_(clock), events_(events) {}
  bool starting(std::size_t position) override {
    events_.push_back({clock_.sinceStart(), words({"start", std::to_string(position)}), position});
    starts.push_back(position);
    if (syncTakes) {
      if (diskFailed) return false;
      unsynced.push_back(position);
      if (!syncEnds) syncEnds = clock_.loop->now() + *syncTakes;
    }
    return !refuseFrom || position < *refuseFrom;
  }
  // With syncTakes, a disk the starts must be on before their posts: a sync begins at the first
  // start not on it and ends syncTakes later, at a tick, covering every start made meanwhile; with
  // failSync, that sync fails.
  Clearance clearance(std::size_t position) override {
    if (!syncTakes) return Clearance::kGo;
    if (diskFailed) return Clearance::kNever;
    return synced.contains(position) ? Clearance::kGo : Clearance::kWait;
  }
  std::optional<Clock::time_point> nextTick() const override { return syncEnds; }
  void tick(Clock::time_point now) override {
    if (!syncEnds || now < *syncEnds) return;
    events_.push_back({clock_.sinceStart(), failSync ? "sync failed" : "synced"});
    syncEnds.reset();
    if (failSync) {
      diskFailed = true;
      return;
    }
    synced.insert(unsynced.begin(), unsynced.end());
    unsynced.clear();
  }
  void finished(std::size_t position, const std::expected<void, DeliveryFailure>& result,
                int attempts) override {
    ends.push_back({position, result.has_value(), attempts});
  }
  void notSent(std::size_t position, const DeliveryFailure&) override {
    notSentPositions.push_back(position);
  }
  void paused(const DeliveryFailure&, Clock::time_point until, std::optional<double>) override {
    pauses.push_back(until);
  }
  void stopping(std::size_t underway) override { stoppings.push_back(underway); }
  void abandoned(std::size_t position) override { abandonedPositions.push_back(position); }
  void withdrawn(std::size_t position) override { withdrawnPositions.push_back(position); }
  struct End {
    std::size_t position;
    bool delivered;
    int attempts;
  };
  std::vector<std::size_t> starts;
  std::vector<End> ends;
  std::vector<std::size_t> notSentPositions;
  std::vector<Clock::time_point> pauses;
  std::vector<std::size_t> stoppings;
  std::vector<std::size_t> abandonedPositions;
  std::vector<std::size_t> withdrawnPositions;
  std::optional<std::size_t> refuseFrom;
  std::optional<std::chrono::milliseconds> syncTakes;
  bool failSync = false;
  bool diskFailed = false;
  std::vector<std::size_t> unsynced;
  std::set<std::size_t> synced;
  std::optional<Clock::time_point> syncEnds;

 private:
  FakeClock& clock_;
  std::vector<Event>& events_;
};

struct Harness {
  FakeClock clock;
  std::vector<Event> events;
  FakeTokens tokens{clock, events};
  FakeWechat wechat;
  Recorder recorder{clock, events};

  Harness(std::chrono::milliseconds latency, FakeWechat::AnswerFor answerFor = nullptr)
      : wechat(
            clock, events, latency,
            answerFor ? std::move(answerFor) : [](std::size_t, int) { return kAccepted; }) {}

  DeliveryEngine::Outcome deliver(std::size_t recipients, notifier::EngineSettings settings,
                                  const notifier::StopRequest& stop = {}) {
    DeliveryEngine engine(*clock.loop, tokens, wechat, settings);
    NumberedRecipients queue(recipients);
    return engine.deliver(queue, "notice", recorder, stop);
  }

  std::vector<std::string> whats() const {
    std::vector<std::string> result;
    for (const Event& event : events) result.push_back(event.what);
    return result;
  }
};

TEST(DeliveryEngineTest, OneAtATimeIsReadPostReadPostInListOrder) {
  Harness h(50ms);
  const auto outcome = h.deliver(3, {.concurrency = 1, .rate = std::nullopt});
  EXPECT_EQ(outcome.started, 3u);
  EXPECT_FALSE(outcome.stopped);
  EXPECT_EQ(h.whats(), (std::vector<std::string>{"start 1", "read", "post 1 T1", "answer 1",
                                                 "start 2", "read", "post 2 T2", "answer 2",
                                                 "start 3", "read", "post 3 T3", "answer 3"}));
  EXPECT_EQ(h.clock.sinceStart(), 150ms) << "no pause between recipients";
}

TEST(DeliveryEngineTest, ManyInFlightStartInListOrderEachRecipientOnce) {
  Harness h(50ms);
  h.deliver(20, {.concurrency = 8, .rate = std::nullopt});
  EXPECT_EQ(h.wechat.mostInFlight, 8u);
  std::vector<std::size_t> expected(20);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(h.recorder.starts, expected);
  std::vector<std::size_t> ended;
  for (const auto& end : h.recorder.ends) {
    ended.push_back(end.position);
    EXPECT_TRUE(end.delivered);
    EXPECT_EQ(end.attempts, 1);
  }
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, expected);
  // Twenty answers of 50 ms, eight at a time: three rounds.
  EXPECT_EQ(h.clock.sinceStart(), 150ms);
  EXPECT_EQ(h.tokens.reads, 20) << "one token read for each post";
}

TEST(DeliveryEngineTest, ARetryWaitsItsPauseWithoutHoldingUpTheOthers) {
  Harness h(50ms, [](std::size_t recipient, int attempt) {
    return recipient == 1 && attempt == 1 ? kExpired : kAccepted;
  });
  h.deliver(12, {.concurrency = 2, .rate = std::nullopt});
  std::optional<std::chrono::milliseconds> firstAnswer;
  std::optional<std::chrono::milliseconds> secondPost;
  std::size_t othersPosted = 0;
  for (const Event& event : h.events) {
    if (event.what == "answer 1" && !firstAnswer) {
      firstAnswer = event.at;
    } else if (event.what.starts_with("post 1 ") && firstAnswer) {
      secondPost = event.at;
    } else if (firstAnswer && !secondPost && event.what.starts_with("post ")) {
      ++othersPosted;
    }
  }
  ASSERT_TRUE(firstAnswer && secondPost);
  EXPECT_EQ(*secondPost - *firstAnswer, notifier::kTokenRetryDelay);
  // The waiting send keeps its slot; the other went on posting through the pause, one every
  // 50 ms.
  EXPECT_EQ(othersPosted, 6u);
  const auto first = std::find_if(h.recorder.ends.begin(), h.recorder.ends.end(),
                                  [](const auto& end) { return end.position == 1; });
  ASSERT_NE(first, h.recorder.ends.end());
  EXPECT_TRUE(first->delivered);
  EXPECT_EQ(first->attempts, 2);
  EXPECT_EQ(h.recorder.ends.size(), 12u);
}

TEST(DeliveryEngineTest, ARateSpacesTheStartsEvenly) {
  Harness h(0ms);
  h.deliver(25, {.concurrency = 8, .rate = 10u});
  std::vector<std::chrono::milliseconds> starts;
  for (const Event& event : h.events) {
    if (event.what.starts_with("start ")) starts.push_back(event.at);
  }
  ASSERT_EQ(starts.size(), 25u);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_EQ(starts[i] - starts[i - 1], 100ms) << "start " << i + 1;
  }
  // Never more than the rate in any one-second window.
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto inWindow =
        std::count_if(starts.begin() + static_cast<std::ptrdiff_t>(i), starts.end(),
                      [&](auto at) { return at < starts[i] + 1000ms; });
    EXPECT_LE(inWindow, 10);
  }
}

// A second signal: the sends under way end where they stand, wherever that is (a post awaiting
// its answer, a send in its pause before the retry), with no outcome, and at once; the one in its
// pause had WeChat refuse its post and is not sent.
TEST(DeliveryEngineTest, AStopAskedForAtOnceEndsTheSendsUnderWayWithNoOutcome) {
  Harness h(10s, [](std::size_t recipient, int attempt) {
    return recipient == 1 && attempt == 1 ? kExpired : kAccepted;
  });
  h.wechat.latencyFor = [](std::size_t recipient, int) { return recipient == 1 ? 50ms : 10s; };
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  bool again = false;
  // The second asking comes 200 ms in: recipient 1 is in its 300 ms pause, 2 to 4 await answers.
  notifier::EventLoop::TimerId second = h.clock.loop->at(Clock::time_point{} + 200ms, [&] {
    again = true;
    ASSERT_EQ(::write(wake[1], "x", 1), 1);
  });
  const auto outcome = h.deliver(10, {.concurrency = 4, .rate = std::nullopt},
                                 {.requested = [&h] { return h.recorder.starts.size() >= 4; },
                                  .urgent = [&again] { return again; },
                                  .wakeFd = wake[0]});
  ::close(wake[0]);
  ::close(wake[1]);
  static_cast<void>(second);
  EXPECT_TRUE(outcome.stopped);
  EXPECT_EQ(outcome.started, 4u);
  EXPECT_EQ(outcome.abandoned, 3u);
  EXPECT_EQ(outcome.withdrawn, 1u);
  EXPECT_EQ(h.recorder.stoppings, (std::vector<std::size_t>{4}));
  EXPECT_TRUE(h.recorder.ends.empty()) << "no outcome for a send given up";
  std::vector<std::size_t> abandoned = h.recorder.abandonedPositions;
  std::ranges::sort(abandoned);
  EXPECT_EQ(abandoned, (std::vector<std::size_t>{2, 3, 4}));
  EXPECT_EQ(h.recorder.withdrawnPositions, (std::vector<std::size_t>{1}));
  EXPECT_EQ(h.clock.sinceStart(), 200ms) << "nothing waited for after the second asking";
  // The posts awaiting answers were cancelled on the transport; the send in its pause never
  // read a token again.
  const std::vector<std::string> whats = h.whats();
  EXPECT_EQ(
      std::ranges::count_if(whats, [](const std::string& w) { return w.starts_with("cancel "); }),
      3);
  EXPECT_EQ(std::ranges::count(whats, "read"), 4);
}

// A second signal accounts for what each send put on the wire: only a post whose body went out
// may have reached WeChat; a send reading its token, or whose post found no connection yet, sent
// nothing; an answer already read is kept.
TEST(DeliveryEngineTest, AStopAtOnceAccountsForWhatEachSendPutOnTheWire) {
  Harness h(10s);
  // Recipient 1's answer is read at 150 ms and reaches the engine at 250 ms; 2 posts and waits;
  // 3's post finds no connection; 4 waits for its token until the stop.
  h.wechat.latencyFor = [](std::size_t recipient, int) { return recipient == 1 ? 150ms : 10s; };
  h.wechat.handOverFor[1] = 100ms;
  h.wechat.unsentRecipients.insert(3);
  h.tokens.latencyFor = [](int read) { return read == 4 ? 10s : 0ms; };
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  bool again = false;
  h.clock.loop->at(Clock::time_point{} + 200ms, [&] {
    again = true;
    ASSERT_EQ(::write(wake[1], "x", 1), 1);
  });
  const auto outcome = h.deliver(6, {.concurrency = 4, .rate = std::nullopt},
                                 {.requested = [&h] { return h.recorder.starts.size() >= 4; },
                                  .urgent = [&again] { return again; },
                                  .wakeFd = wake[0]});
  ::close(wake[0]);
  ::close(wake[1]);
  EXPECT_TRUE(outcome.stopped);
  EXPECT_EQ(outcome.started, 4u);
  EXPECT_EQ(h.recorder.abandonedPositions, (std::vector<std::size_t>{2}));
  std::vector<std::size_t> withdrawn = h.recorder.withdrawnPositions;
  std::ranges::sort(withdrawn);
  EXPECT_EQ(withdrawn, (std::vector<std::size_t>{3, 4}));
  EXPECT_EQ(outcome.abandoned, 1u);
  EXPECT_EQ(outcome.withdrawn, 2u);
  ASSERT_EQ(h.recorder.ends.size(), 1u) << "the answer read before the stop is kept";
  EXPECT_EQ(h.recorder.ends[0].position, 1u);
  EXPECT_TRUE(h.recorder.ends[0].delivered);
  EXPECT_EQ(h.clock.sinceStart(), 250ms) << "only the answer already read is waited for";
}

TEST(DeliveryEngineTest, AStopOrARefusedStartEndsTheStartingButNotTheSendsUnderWay) {
  {
    Harness h(50ms);
    // Asked for once the first four are under way.
    const auto outcome = h.deliver(
        10, {.concurrency = 4, .rate = std::nullopt},
        {.requested = [&h] { return h.recorder.starts.size() >= 4; }, .urgent = {}, .wakeFd = -1});
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.started, 4u);
    EXPECT_EQ(h.recorder.ends.size(), 4u) << "every send under way finished";
    EXPECT_EQ(h.recorder.stoppings, (std::vector<std::size_t>{4})) << "said once, with how many";
    EXPECT_EQ(outcome.abandoned, 0u);
  }
  {
    Harness h(50ms);
    h.recorder.refuseFrom = 3;
    const auto outcome = h.deliver(10, {.concurrency = 4, .rate = std::nullopt});
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.started, 2u);
    EXPECT_EQ(h.tokens.reads, 2) << "the refused send read no token and posted nothing";
    EXPECT_EQ(h.recorder.ends.size(), 2u);
    EXPECT_TRUE(h.recorder.stoppings.empty()) << "no stop was asked for";
  }
  {
    // A stop after a refused start (a journal that cannot be written) is still answered, with
    // the sends it leaves under way.
    Harness h(50ms);
    h.recorder.refuseFrom = 3;
    int wake[2];
    ASSERT_EQ(::pipe(wake), 0);
    bool asked = false;
    h.clock.loop->at(Clock::time_point{} + 10ms, [&] {
      asked = true;
      ASSERT_EQ(::write(wake[1], "x", 1), 1);
    });
    const auto outcome =
        h.deliver(10, {.concurrency = 4, .rate = std::nullopt},
                  {.requested = [&asked] { return asked; }, .urgent = {}, .wakeFd = wake[0]});
    ::close(wake[0]);
    ::close(wake[1]);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(h.recorder.stoppings, (std::vector<std::size_t>{2}));
    EXPECT_EQ(h.recorder.ends.size(), 2u);
  }
}

TEST(DeliveryEngineTest, APostWaitsUntilItsStartIsClearedAndASendNeverClearedEndsWithNoPost) {
  {
    Harness h(50ms);
    h.recorder.syncTakes = 20ms;
    const auto outcome = h.deliver(7, {.concurrency = 3, .rate = std::nullopt});
    EXPECT_EQ(outcome.started, 7u);
    EXPECT_EQ(h.recorder.ends.size(), 7u);
    // Every post comes after a sync that ended after its start.
    const auto at = [&h](std::string_view prefix) {
      const auto found = std::ranges::find_if(
          h.events, [prefix](const Event& event) { return event.what.starts_with(prefix); });
      return static_cast<std::size_t>(found - h.events.begin());
    };
    for (std::size_t position = 1; position <= 7; ++position) {
      const std::size_t start = at(words({"start", std::to_string(position)}));
      const std::size_t post = at(words({"post", std::to_string(position), ""}));
      ASSERT_LT(post, h.events.size()) << position;
      const bool syncedBetween =
          std::any_of(h.events.begin() + static_cast<std::ptrdiff_t>(start),
                      h.events.begin() + static_cast<std::ptrdiff_t>(post),
                      [](const Event& event) { return event.what == "synced"; });
      EXPECT_TRUE(syncedBetween) << "recipient " << position << " posted before its start synced";
    }
    // A held send reads its token only once cleared: right before its post, as ever.
    EXPECT_LT(at("synced"), at("read"));
    // Three rounds of 50 ms answers, each behind a 20 ms sync.
    EXPECT_EQ(h.clock.sinceStart(), 210ms);
  }
  {
    Harness h(50ms);
    h.recorder.syncTakes = 20ms;
    h.recorder.failSync = true;
    const auto outcome = h.deliver(7, {.concurrency = 3, .rate = std::nullopt});
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(h.wechat.mostInFlight, 0u) << "nothing posted once the disk failed";
    EXPECT_EQ(h.tokens.reads, 0);
    EXPECT_EQ(h.recorder.notSentPositions, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_TRUE(h.recorder.ends.empty());
  }
}

TEST(DeliveryEngineTest, AFailedTokenReadEndsThatSendWithNoPost) {
  Harness h(50ms);
  h.tokens.failing = true;
  h.deliver(5, {.concurrency = 3, .rate = std::nullopt});
  ASSERT_EQ(h.recorder.ends.size(), 5u);
  for (const auto& end : h.recorder.ends) {
    EXPECT_FALSE(end.delivered);
    EXPECT_EQ(end.attempts, 0);
  }
  EXPECT_EQ(h.wechat.mostInFlight, 0u);
  EXPECT_EQ(h.clock.sinceStart(), 0ms) << "failing reads cost no wait";
}

// WeChat's answer with `code`.
std::string answerWith(int code) {
  return R"({"errcode":)" + std::to_string(code) + R"(,"errmsg":"x"})";
}

TEST(DeliveryEngineTest, WithLimitsRespectedARefusalForNowPausesEveryStartAndSendsAgain) {
  // The second and third posts are refused as busy: recipient 2, then recipient 2 again.
  int posts = 0;
  Harness h(50ms, [&posts](std::size_t, int) {
    ++posts;
    return posts == 2 || posts == 3 ? answerWith(-1) : kAccepted;
  });
  const auto outcome =
      h.deliver(6, {.concurrency = 1, .rate = std::nullopt, .respectLimits = true});
  EXPECT_EQ(posts, 8);
  EXPECT_EQ(outcome.started, 8u) << "each refused send starts again";
  EXPECT_FALSE(outcome.limitReached.has_value());
  EXPECT_EQ(h.recorder.notSentPositions, (std::vector<std::size_t>{2, 2}));
  std::vector<std::size_t> delivered;
  for (const auto& end : h.recorder.ends) {
    EXPECT_TRUE(end.delivered) << end.position;
    delivered.push_back(end.position);
  }
  EXPECT_EQ(delivered, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6}));
  // Recipient 2 goes again first, after a pause of 1 s, then of 2 s.
  ASSERT_EQ(h.recorder.pauses.size(), 2u);
  std::vector<std::chrono::milliseconds> postsOfTwo;
  for (const Event& event : h.events) {
    if (event.what.starts_with("post 2 ")) postsOfTwo.push_back(event.at);
  }
  ASSERT_EQ(postsOfTwo.size(), 3u);
  EXPECT_GE(postsOfTwo[1] - postsOfTwo[0], 1050ms);
  EXPECT_GE(postsOfTwo[2] - postsOfTwo[1], 2050ms);
}

TEST(DeliveryEngineTest, WithLimitsRespectedRecipientsRefusedTogetherStartAgainInListOrder) {
  // 45011 to the four posts under way, whatever order their answers come in: the four start
  // again in list order, before recipients 5 and 6.
  struct Case {
    const char* answers;
    std::map<std::size_t, std::chrono::milliseconds> latency;  // of each first post
  };
  const Case cases[] = {
      {"in list order", {{1, 10ms}, {2, 20ms}, {3, 30ms}, {4, 40ms}}},
      {"last first", {{1, 40ms}, {2, 30ms}, {3, 20ms}, {4, 10ms}}},
      {"mixed", {{1, 30ms}, {2, 10ms}, {3, 40ms}, {4, 20ms}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    Harness h(10ms, [](std::size_t recipient, int attempt) {
      return recipient <= 4 && attempt == 1 ? answerWith(45011) : kAccepted;
    });
    h.wechat.latencyFor = [&c](std::size_t recipient, int attempt) {
      return attempt == 1 && c.latency.contains(recipient) ? c.latency.at(recipient) : 10ms;
    };
    const auto outcome =
        h.deliver(6, {.concurrency = 4, .rate = std::nullopt, .respectLimits = true});
    EXPECT_EQ(outcome.started, 10u);
    EXPECT_EQ(h.recorder.pauses.size(), 1u) << "one burst, one pause";
    EXPECT_EQ(h.recorder.starts, (std::vector<std::size_t>{1, 2, 3, 4, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(h.recorder.ends.size(), 6u);
  }
}

TEST(DeliveryEngineTest, WithLimitsRespectedALimitForEveryoneStopsTheStartsAndCountsTheRest) {
  struct Case {
    std::size_t concurrency;
    std::size_t posts;    // made in all: those under way when the refusal came finish
    std::size_t notSent;  // the refused one and those never started
  };
  const Case cases[] = {{1, 4, 7}, {4, 7, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE("concurrency " + std::to_string(c.concurrency));
    Harness h(50ms, [](std::size_t recipient, int) {
      return recipient == 4 ? answerWith(45009) : kAccepted;
    });
    const auto outcome =
        h.deliver(10, {.concurrency = c.concurrency, .rate = std::nullopt, .respectLimits = true});
    ASSERT_TRUE(outcome.limitReached.has_value());
    EXPECT_EQ(outcome.limitReached->errcode, 45009);
    EXPECT_EQ(outcome.notSent, c.notSent);
    EXPECT_EQ(h.wechat.mostInFlight, c.concurrency);
    std::size_t posted = 0;
    for (const Event& event : h.events) posted += event.what.starts_with("post ") ? 1 : 0;
    EXPECT_EQ(posted, c.posts);
    EXPECT_EQ(h.recorder.notSentPositions, std::vector<std::size_t>{4});
    EXPECT_EQ(h.recorder.ends.size(), c.posts - 1) << "every other send ended as delivered";
  }
}

TEST(DeliveryEngineTest, WithoutTheSettingEveryRefusalIsThatRecipientsFailure) {
  Harness h(50ms, [](std::size_t recipient, int) {
    return recipient == 2 ? answerWith(-1) : recipient == 4 ? answerWith(45009) : kAccepted;
  });
  const auto outcome = h.deliver(6, {.concurrency = 1, .rate = std::nullopt});
  EXPECT_FALSE(outcome.limitReached.has_value());
  EXPECT_EQ(outcome.started, 6u);
  EXPECT_EQ(h.clock.sinceStart(), 300ms) << "no pause";
  EXPECT_TRUE(h.recorder.notSentPositions.empty());
  ASSERT_EQ(h.recorder.ends.size(), 6u);
  EXPECT_FALSE(h.recorder.ends[1].delivered);
  EXPECT_FALSE(h.recorder.ends[3].delivered);
}

}  // namespace
