/*
 * Rations failure lines by cause. As each failure comes in, it is counted under its cause text and
 * the caller is told whether to print it now; at the end, the counts that exceed what was printed
 * become closing lines. Both steps share the same per-cause counts, so the closing lines cover
 * just the failures noted before they are asked for.
 */
#include "notifier/run/failure_lines.h"

#include <algorithm>

namespace notifier {

bool FailureLines::note(std::string_view cause) {
  // The index stored for a new cause is the place the push_back below gives it, so the two must
  // stay together; a known cause keeps its index.
  const auto [found, added] = positions_.try_emplace(std::string(cause), causes_.size());
  if (added) causes_.push_back({.name = std::string(cause), .count = 0, .listed = 0});
  Cause& noted = causes_[found->second];
  ++noted.count;
  // The failure is already counted here, so one turned away still shows as count minus listed: the
  // 21st of a cause leaves count 21, listed 20 and one for the closing lines.
  if (noted.listed == kFailureLinesPerCause || listed_ == kFailureLinesInAll) return false;
  ++noted.listed;
  ++listed_;
  return true;
}

std::vector<std::string> FailureLines::unlisted() const {
  // Largest first, ties in the order first met: the tie is broken by hand, since a stable sort's
  // buffer is deprecated in this library for some compilers.
  std::vector<std::size_t> more;
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    if (causes_[i].count > causes_[i].listed) more.push_back(i);
  }
  const auto unlistedOf = [this](std::size_t i) { return causes_[i].count - causes_[i].listed; };
  std::ranges::sort(more, [&unlistedOf](std::size_t a, std::size_t b) {
    return unlistedOf(a) != unlistedOf(b) ? unlistedOf(a) > unlistedOf(b) : a < b;
  });
  const auto recipientsText = [](std::size_t count) {
    return std::to_string(count) + (count == 1 ? " more recipient" : " more recipients");
  };
  std::vector<std::string> lines;
  std::size_t others = 0;
  for (std::size_t k = 0; k < more.size(); ++k) {
    if (k >= kUnlistedCauseLines) {
      others += unlistedOf(more[k]);
      continue;
    }
    lines.push_back(recipientsText(unlistedOf(more[k])) +
                    ": not delivered: " + causes_[more[k]].name);
  }
  if (others > 0) {
    // The subtraction cannot wrap: others is above zero only when more holds over
    // kUnlistedCauseLines entries.
    lines.push_back(recipientsText(others) + ": not delivered, for " +
                    std::to_string(more.size() - kUnlistedCauseLines) + " other causes");
  }
  return lines;
}

}  // namespace notifier
