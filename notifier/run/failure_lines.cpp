#include "notifier/run/failure_lines.h"

#include <algorithm>

namespace notifier {

bool FailureLines::note(std::string_view cause) {
  const auto [found, added] = positions_.try_emplace(std::string(cause), causes_.size());
  if (added) causes_.push_back({.name = std::string(cause), .count = 0});
  return ++causes_[found->second].count <= kFailureLinesPerCause;
}

std::vector<std::string> FailureLines::unlisted() const {
  std::vector<Cause> more;
  for (const Cause& cause : causes_) {
    if (cause.count > kFailureLinesPerCause) {
      more.push_back({.name = cause.name, .count = cause.count - kFailureLinesPerCause});
    }
  }
  std::ranges::stable_sort(more, std::greater<>{}, &Cause::count);
  std::vector<std::string> lines;
  for (const Cause& cause : more) {
    lines.push_back(std::to_string(cause.count) +
                    (cause.count == 1 ? " more recipient" : " more recipients") +
                    ": not delivered: " + cause.name);
  }
  return lines;
}

}  // namespace notifier
