// How many lines a delivery's failures take on standard error: each cause's first few recipients
// get a line of their own, the rest of that cause one line at the end. An outage fails every
// recipient alike; a line for each would bury the run's own last lines, and under systemd its
// journal's rate limit would drop them, summary and advice first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace notifier {

// Recipients of one cause whose failure gets a line of its own.
inline constexpr std::size_t kFailureLinesPerCause = 20;
// Recipients whose failure gets a line of its own, all causes together: a WeChat that gives each
// post its own errcode (its errmsg with a request id, say) makes as many causes as recipients.
inline constexpr std::size_t kFailureLinesInAll = 100;
// Causes whose unlisted recipients get a line of their own at the end; the rest share one.
inline constexpr std::size_t kUnlistedCauseLines = 20;

class FailureLines {
 public:
  // Notes a recipient that failed with `cause`. True when its own line is to be printed: it is
  // one of the first kFailureLinesPerCause of that cause, and of the first kFailureLinesInAll.
  bool note(std::string_view cause);

  // One line for each cause with recipients that had no line of their own: "9980 more
  // recipients: not delivered: WeChat unreachable", largest first, ties in the order first met;
  // past kUnlistedCauseLines causes, one line sums the rest: "480 more recipients: not
  // delivered, for 480 other causes". Empty when every failure had its line.
  std::vector<std::string> unlisted() const;

 private:
  struct Cause {
    std::string name;
    std::size_t count = 0;
    std::size_t listed = 0;  // of `count`, those that had a line of their own
  };
  std::vector<Cause> causes_;  // in the order first met
  std::unordered_map<std::string, std::size_t> positions_;
  std::size_t listed_ = 0;
};

}  // namespace notifier
