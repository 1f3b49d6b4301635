// What a delivery does when WeChat tells it about the account's limits (NOTIFIER_RESPECT_LIMITS=1).
// A refusal that passes with time (errcode 45011, the per-minute quota; -1, system busy) pauses
// every start, then lets sends start again at half the pace they had, the pace growing back while
// no refusal comes; the refused recipient is sent to again, up to kMaxRefusals times. A refusal
// that holds for every recipient (45009, the daily quota; 48001, no permission; 40164, the
// caller's address not allowed), or ten sends in a row that found no connection to WeChat, stops
// every start. One decision over plain data, so that a table of situations tests it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>

#include "notifier/delivery/delivery_failure.h"

namespace notifier {

// A recipient refused this many times for a limit that passes fails with its cause (retryable).
inline constexpr int kMaxRefusals = 5;
// Sends in a row that found no connection to WeChat, with no delivery between, that stop starts.
inline constexpr int kMaxUnreachableInARow = 10;
// Pauses after a refusal: the first, and the longest that doubling reaches.
inline constexpr std::chrono::seconds kQuotaPause{10};
inline constexpr std::chrono::seconds kQuotaPauseMost{60};
inline constexpr std::chrono::seconds kBusyPause{1};
inline constexpr std::chrono::seconds kBusyPauseMost{30};
// The pace is measured over this many last seconds of starts, or over the time spent sending when
// that is shorter (since the first start, or since the last pause ended).
inline constexpr std::chrono::seconds kPaceWindow{5};

class LimitPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // `rate`: NOTIFIER_RATE, the most starts a second ever; nullopt for none.
  explicit LimitPolicy(std::optional<unsigned> rate);

  // What a send that ended with `result` comes to.
  struct Verdict {
    enum class Kind {
      kOutcome,     // the send's own outcome stands: delivered, or failed
      kRetryLater,  // refused for now: it goes back to the front of the queue (in list order
                    // among those refused), not sent yet
      kNotSent,     // refused by a limit that holds for everyone: not sent
    };
    Kind kind = Kind::kOutcome;
    // A pause this refusal began (a refusal of a send started before the current pause began is
    // part of the burst that caused it, and begins none): no start until `pausedUntil`.
    bool pauseBegun = false;
    TimePoint pausedUntil{};
    // Every start stops, for this cause, once this verdict is acted on.
    std::optional<std::string> stopAll{};
  };

  // Judges the send that started at `startedAt`, was refused `refusals` times before, and ended
  // at `now` with `result`.
  Verdict judge(const std::expected<void, DeliveryFailure>& result, int refusals,
                TimePoint startedAt, TimePoint now);

  // Notes a start at `now`: it counts towards the measured pace.
  void started(TimePoint now);

  // The earliest the next send may start, asked at `now`: not before a pause ends, then not
  // sooner after the last start than the pace (or NOTIFIER_RATE) allows; nullopt for at once.
  std::optional<TimePoint> nextStartAt(TimePoint now) const;

  // The starts a second allowed at `now`, after a pause: half the pace before it, a tenth more
  // for every second since it ended, up to NOTIFIER_RATE; nullopt when nothing holds the pace
  // (no pause yet, or grown back past the pace before it with no NOTIFIER_RATE), in which case
  // NOTIFIER_RATE alone applies.
  std::optional<double> paceAt(TimePoint now) const;

 private:
  struct Backoff {
    std::chrono::seconds first;
    std::chrono::seconds most;
    int doublings = 0;
  };

  double measuredPace(TimePoint now);
  void beginPause(Backoff& backoff, TimePoint now);

  std::optional<unsigned> rate_;
  std::deque<TimePoint> starts_;  // within the last kPaceWindow
  std::optional<TimePoint> firstStart_;
  std::optional<TimePoint> lastStart_;
  Backoff quota_{kQuotaPause, kQuotaPauseMost};
  Backoff busy_{kBusyPause, kBusyPauseMost};
  std::optional<TimePoint> pauseBegan_;
  TimePoint pauseEnds_{};
  double paceAfterPause_ = 0;   // the pace when the last pause ended
  double paceBeforePause_ = 0;  // the measured pace when it began
  int unreachableInARow_ = 0;
};

// Whether WeChat's errcode says it did not take the post for now (45011, -1).
bool refusedForNow(std::int64_t errcode);
// Whether it says no post can pass until the account changes or the day turns (45009, 48001,
// 40164).
bool refusedForEveryone(std::int64_t errcode);
// What such a refusal means, for the operator's line: "per-minute quota reached".
std::string limitMeaning(std::int64_t errcode);
// Whether `failure` is a post that found no connection to WeChat (no address, no TCP or TLS
// connection, a certificate not trusted): the network's fault, not the account's.
bool foundNoConnection(const DeliveryFailure& failure);

}  // namespace notifier
