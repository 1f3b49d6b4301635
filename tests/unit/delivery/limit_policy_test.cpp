#include "notifier/delivery/limit_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using notifier::DeliveryFailure;
using notifier::LimitPolicy;
using Kind = LimitPolicy::Verdict::Kind;
using TimePoint = LimitPolicy::TimePoint;

const TimePoint kStart{};

std::expected<void, DeliveryFailure> errcode(std::int64_t code) {
  auto failure = notifier::failedDelivery("errcode " + std::to_string(code), "x");
  failure.error().errcode = code;
  return failure;
}

std::expected<void, DeliveryFailure> unreachable() {
  return notifier::failedDelivery(std::string(notifier::kCauseWechatUnreachable), "refused",
                                  notifier::Retry::kMayPass);
}

const std::expected<void, DeliveryFailure> kDelivered{};

TEST(LimitPolicyTest, EachAnswerComesToItsOutcomeARetryLaterOrNotSent) {
  struct Case {
    const char* answer;
    std::expected<void, DeliveryFailure> result;
    int refusals;
    Kind kind;
    bool stopsAll;
  };
  const Case cases[] = {
      {"delivered", kDelivered, 0, Kind::kOutcome, false},
      {"per-minute quota", errcode(45011), 0, Kind::kRetryLater, false},
      {"busy", errcode(-1), 3, Kind::kRetryLater, false},
      {"busy, the fifth time", errcode(-1), 4, Kind::kOutcome, false},
      {"daily quota", errcode(45009), 0, Kind::kNotSent, true},
      {"no permission", errcode(48001), 0, Kind::kNotSent, true},
      {"address not allowed", errcode(40164), 0, Kind::kNotSent, true},
      {"not written within 48 hours", errcode(45015), 0, Kind::kOutcome, false},
      {"unreachable once", unreachable(), 0, Kind::kOutcome, false},
  };
  for (const Case& c : cases) {
    LimitPolicy policy(std::nullopt);
    const LimitPolicy::Verdict verdict = policy.judge(c.result, c.refusals, kStart, kStart + 1s);
    EXPECT_EQ(verdict.kind, c.kind) << c.answer;
    EXPECT_EQ(verdict.stopAll.has_value(), c.stopsAll) << c.answer;
  }
}

TEST(LimitPolicyTest, PausesDoubleUpToTheirLongestAndADeliveryAfterAPauseStartsThemOver) {
  struct Case {
    std::int64_t code;
    std::vector<std::chrono::seconds> pauses;
  };
  const Case cases[] = {
      {45011, {10s, 20s, 40s, 60s, 60s}},
      {-1, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
  };
  for (const Case& c : cases) {
    LimitPolicy policy(std::nullopt);
    TimePoint now = kStart;
    for (const std::chrono::seconds pause : c.pauses) {
      // A send started after the last pause ended is refused again.
      const auto verdict = policy.judge(errcode(c.code), 0, now, now);
      ASSERT_TRUE(verdict.pauseBegun) << c.code;
      EXPECT_EQ(verdict.pausedUntil - now, pause) << c.code;
      // Those under way when it began are the same burst: no pause of their own.
      const auto burst = policy.judge(errcode(c.code), 0, now - 1ms, now + 1ms);
      EXPECT_EQ(burst.kind, Kind::kRetryLater);
      EXPECT_FALSE(burst.pauseBegun);
      EXPECT_EQ(burst.pausedUntil, verdict.pausedUntil);
      now = verdict.pausedUntil + 1ms;
    }
    // A send started after the pause went through: the next pause is the first length again.
    policy.judge(kDelivered, 0, now, now + 100ms);
    const auto again = policy.judge(errcode(c.code), 0, now + 200ms, now + 300ms);
    EXPECT_EQ(again.pausedUntil - (now + 300ms), c.pauses.front()) << c.code;
  }
}

TEST(LimitPolicyTest, TenSendsInARowWithoutAConnectionStopEveryStartADeliveryBetweenDoesNot) {
  LimitPolicy policy(std::nullopt);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(policy.judge(unreachable(), 0, kStart, kStart).stopAll);
  policy.judge(kDelivered, 0, kStart, kStart);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(policy.judge(unreachable(), 0, kStart, kStart).stopAll);
  const auto tenth = policy.judge(unreachable(), 0, kStart, kStart);
  EXPECT_EQ(tenth.kind, Kind::kOutcome) << "the tenth is a failure of its own";
  EXPECT_EQ(tenth.stopAll, std::string(notifier::kCauseWechatUnreachable));
}

TEST(LimitPolicyTest, AfterAPauseStartsComeAtHalfThePaceAndGrowBackByATenthASecond) {
  struct Case {
    const char* name;
    std::optional<unsigned> rate;
    int starts;  // one every `every` from the start of sending; the refusal comes `every` after
    std::chrono::milliseconds every;
    double paceAfter;                 // starts a second right after the pause
    std::optional<double> paceLater;  // 20 s after it
  };
  const Case cases[] = {
      // 20 starts a second for 5 s; half that, then back past 20 within 20 s: no limit left.
      {"no NOTIFIER_RATE", std::nullopt, 100, 50ms, 10, std::nullopt},
      // NOTIFIER_RATE caps the pace before and after.
      {"NOTIFIER_RATE=12", 12u, 100, 50ms, 6, 12},
      // Refused within the first second: measured over the half second spent, 20 a second.
      {"half a second into sending", std::nullopt, 10, 50ms, 10, std::nullopt},
      {"half a second into sending, NOTIFIER_RATE=10", 10u, 5, 100ms, 5, 10},
  };
  for (const Case& c : cases) {
    LimitPolicy policy(c.rate);
    TimePoint now = kStart;
    for (int i = 0; i < c.starts; ++i, now += c.every) policy.started(now);
    const auto verdict = policy.judge(errcode(45011), 0, now, now);
    ASSERT_TRUE(verdict.pauseBegun) << c.name;
    EXPECT_EQ(policy.nextStartAt(now + 1s), verdict.pausedUntil) << "nothing starts in a pause";
    const TimePoint end = verdict.pausedUntil;
    ASSERT_TRUE(policy.paceAt(end).has_value()) << c.name;
    EXPECT_NEAR(*policy.paceAt(end), c.paceAfter, 0.01) << c.name;
    EXPECT_NEAR(*policy.paceAt(end + 1s), c.paceAfter * 1.1, 0.01) << c.name;
    EXPECT_EQ(policy.paceAt(end + 20s).has_value(), c.paceLater.has_value()) << c.name;
    if (c.paceLater) {
      EXPECT_NEAR(*policy.paceAt(end + 20s), *c.paceLater, 0.01) << c.name;
    }
    // The first start after the pause comes at its end, the next one a pace's interval later.
    EXPECT_EQ(policy.nextStartAt(end), end) << c.name;
    policy.started(end);
    const auto next = policy.nextStartAt(end);
    ASSERT_TRUE(next.has_value()) << c.name;
    EXPECT_NEAR(std::chrono::duration<double>(*next - end).count(), 1.0 / c.paceAfter, 0.001)
        << c.name;
  }
}

TEST(LimitPolicyTest, ARefusalSoonAfterAPauseMeasuresThePaceSinceThePauseEnded) {
  LimitPolicy policy(std::nullopt);
  TimePoint now = kStart;
  for (int i = 0; i < 100; ++i, now += 50ms) policy.started(now);  // 20 a second for 5 s
  const TimePoint end = policy.judge(errcode(45011), 0, now, now).pausedUntil;
  // Half a second of sending at the 10 a second allowed after it, then refused again.
  now = end;
  for (int i = 0; i < 5; ++i, now += 100ms) policy.started(now);
  const auto again = policy.judge(errcode(45011), 0, now - 100ms, now);
  ASSERT_TRUE(again.pauseBegun);
  ASSERT_TRUE(policy.paceAt(again.pausedUntil).has_value());
  EXPECT_NEAR(*policy.paceAt(again.pausedUntil), 5, 0.01) << "half of 10 a second";
}

}  // namespace
