#include "notifier/run/failure_lines.h"

#include <algorithm>

namespace notifier {

bool FailureLines::note(std::string_view cause) {
  const auto [found, added] = positions_.try_emplace(std::string(cause), causes_.size());
  if (added) causes_.push_back({.name = std::string(cause), .count = 0});
  return ++causes_[found->second].count <= kFailureLinesPerCause;
}

std::vector<std::string> FailureLines::unlisted() const {
  // Largest first, ties in the order first met: the tie is broken by hand, since a stable sort's
  // buffer is deprecated in this library for some compilers.
  std::vector<std::size_t> more;
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    if (causes_[i].count > kFailureLinesPerCause) more.push_back(i);
  }
  std::ranges::sort(more, [this](std::size_t a, std::size_t b) {
    return causes_[a].count != causes_[b].count ? causes_[a].count > causes_[b].count : a < b;
  });
  std::vector<std::string> lines;
  for (const std::size_t i : more) {
    const std::size_t unlisted = causes_[i].count - kFailureLinesPerCause;
    lines.push_back(std::to_string(unlisted) +
                    (unlisted == 1 ? " more recipient" : " more recipients") +
                    ": not delivered: " + causes_[i].name);
  }
  return lines;
}

}  // namespace notifier
