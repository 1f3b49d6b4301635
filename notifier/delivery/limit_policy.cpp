#include "notifier/delivery/limit_policy.h"

#include <algorithm>
#include <cmath>

#include "notifier/delivery/refusal_scope.h"

namespace notifier {
namespace {

constexpr std::int64_t kErrcodeBusy = -1;
constexpr std::int64_t kErrcodeMinuteQuota = 45011;
constexpr std::int64_t kErrcodeDailyQuota = 45009;
constexpr std::int64_t kErrcodeUnauthorized = 48001;
constexpr std::int64_t kErrcodeAddressNotAllowed = 40164;
// The pace grows back by a tenth every second without a refusal.
constexpr double kGrowthPerSecond = 1.1;
// A refusal comes a round trip after its send started, so sending has always taken some time
// when a pause begins; this only keeps a clock that has not moved from dividing by nothing.
constexpr std::chrono::milliseconds kShortestMeasure{1};

}  // namespace

bool refusedForNow(std::int64_t errcode) {
  return refusalScopeOf(errcode) == RefusalScope::kPassing;
}

bool refusedForEveryone(std::int64_t errcode) {
  return refusalScopeOf(errcode) == RefusalScope::kAccount;
}

std::string limitMeaning(std::int64_t errcode) {
  switch (errcode) {
    case kErrcodeBusy:
      return "WeChat busy";
    case kErrcodeMinuteQuota:
      return "per-minute quota reached";
    case kErrcodeDailyQuota:
      return "daily quota used up";
    case kErrcodeUnauthorized:
      return "no permission for this interface";
    case kErrcodeAddressNotAllowed:
      return "this machine's address is not on the account's allow list";
    default:
      return "errcode " + std::to_string(errcode);
  }
}

LimitPolicy::LimitPolicy(std::optional<unsigned> rate) : rate_(rate) {}

LimitPolicy::Verdict LimitPolicy::judge(const std::expected<void, DeliveryFailure>& result,
                                        int refusals, TimePoint startedAt, TimePoint now) {
  if (result) {
    unreachableInARow_ = 0;
    // A send that started after the last pause went through: the next refusal starts the
    // pauses from their first length again.
    if (pauseBegan_ && startedAt >= pauseEnds_) {
      quota_.doublings = 0;
      busy_.doublings = 0;
    }
    return {};
  }
  const DeliveryFailure& failure = result.error();
  if (failure.errcode && refusedForNow(*failure.errcode)) {
    if (refusals + 1 >= kMaxRefusals) return {};
    Verdict verdict{.kind = Verdict::Kind::kRetryLater};
    // The sends under way when a pause began were started at the pace that tripped it; their
    // refusals are that same burst.
    if (!pauseBegan_ || startedAt >= *pauseBegan_) {
      beginPause(*failure.errcode == kErrcodeMinuteQuota ? quota_ : busy_, now);
      verdict.pauseBegun = true;
    }
    verdict.pausedUntil = pauseEnds_;
    return verdict;
  }
  if (failure.errcode && refusedForEveryone(*failure.errcode)) {
    return {.kind = Verdict::Kind::kNotSent, .stopAll = failure.cause};
  }
  if (foundNoConnection(failure) && ++unreachableInARow_ >= kMaxUnreachableInARow) {
    return {.kind = Verdict::Kind::kOutcome, .stopAll = failure.cause};
  }
  return {};
}

void LimitPolicy::started(TimePoint now) {
  // Only the last kPaceWindow of starts is ever measured: older ones go as new ones come, so
  // that a long run holds a window's worth, not one a recipient.
  while (!starts_.empty() && starts_.front() < now - kPaceWindow) starts_.pop_front();
  starts_.push_back(now);
  if (!firstStart_) firstStart_ = now;
  lastStart_ = now;
}

std::optional<LimitPolicy::TimePoint> LimitPolicy::nextStartAt(TimePoint now) const {
  if (pauseBegan_ && now < pauseEnds_) return pauseEnds_;
  std::optional<double> pace = paceAt(now);
  if (!pace && rate_) pace = static_cast<double>(*rate_);
  if (!pace || !lastStart_) return std::nullopt;
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / *pace));
  return std::max(*lastStart_ + interval, pauseBegan_ ? pauseEnds_ : TimePoint{});
}

std::optional<double> LimitPolicy::paceAt(TimePoint now) const {
  if (!pauseBegan_) return std::nullopt;
  const double seconds =
      now > pauseEnds_ ? std::chrono::duration<double>(now - pauseEnds_).count() : 0.0;
  const double pace = paceAfterPause_ * std::pow(kGrowthPerSecond, seconds);
  if (rate_) return std::min(pace, static_cast<double>(*rate_));
  if (pace >= paceBeforePause_) return std::nullopt;
  return pace;
}

double LimitPolicy::measuredPace(TimePoint now) {
  // The pace is that of sending: neither a pause nor the time before the first start is part of
  // it. A refusal in the first moments of sending (or of sending again after a pause) is measured
  // over the time those moments took: 10 starts in half a second are 20 a second, not 10.
  if (!firstStart_) return 1.0;
  TimePoint since = std::max(now - kPaceWindow, *firstStart_);
  if (pauseBegan_) since = std::max(since, std::min(pauseEnds_, now));
  while (!starts_.empty() && starts_.front() < since) starts_.pop_front();
  if (starts_.empty()) return 1.0;
  const auto spent = std::max<Clock::duration>(now - since, kShortestMeasure);
  return static_cast<double>(starts_.size()) / std::chrono::duration<double>(spent).count();
}

void LimitPolicy::beginPause(Backoff& backoff, TimePoint now) {
  const double before = measuredPace(now);
  paceBeforePause_ = rate_ ? std::min(before, static_cast<double>(*rate_)) : before;
  paceAfterPause_ = std::max(1.0, paceBeforePause_ / 2);
  const auto length = std::min<std::chrono::seconds>(
      backoff.first * (1 << std::min(backoff.doublings, 16)), backoff.most);
  ++backoff.doublings;
  pauseBegan_ = now;
  pauseEnds_ = std::max(pauseEnds_, now + length);
}

bool foundNoConnection(const DeliveryFailure& failure) {
  return failure.cause == kCauseWechatUnreachable || failure.cause == kCauseNoTlsToWechat ||
         failure.cause == kCauseWechatCertificate;
}

}  // namespace notifier
