/*
 * Tallies failed deliveries by cause and words the tally as one line. Each failure raises both the
 * overall count and its cause's, so the causes' counts add up to the overall one. The causes stay
 * in the order first met, and sorting is done on a list of pointers when the line is made, which
 * leaves the tally itself untouched.
 */
#include "notifier/run/failure_summary.h"

#include <algorithm>

namespace notifier {

void FailureSummary::add(std::string_view cause) {
  ++failed_;
  const auto [position, added] = positions_.try_emplace(std::string(cause), causes_.size());
  if (added) causes_.push_back({std::string(cause), 0});
  ++causes_[position->second].count;
}

std::map<std::string, std::size_t> FailureSummary::byCause() const {
  std::map<std::string, std::size_t> counts;
  for (const Cause& cause : causes_) counts.emplace(cause.name, cause.count);
  return counts;
}

std::string FailureSummary::text(std::size_t total) const {
  std::string line = std::to_string(failed_) + " of " + std::to_string(total) +
                     (total == 1 ? " delivery failed" : " deliveries failed");
  // causes_ is in the order first met, so their places there break ties.
  std::vector<const Cause*> byCount;
  for (const Cause& cause : causes_) byCount.push_back(&cause);
  // The pointers all lead into one vector, so comparing addresses compares places in it; they hold
  // because nothing is added to causes_ meanwhile.
  std::sort(byCount.begin(), byCount.end(), [](const Cause* a, const Cause* b) {
    return a->count != b->count ? a->count > b->count : a < b;
  });
  const std::size_t named = std::min(byCount.size(), kMaxCausesNamed);
  for (std::size_t i = 0; i < named; ++i) {
    line += (i == 0 ? ": " : ", ") + std::to_string(byCount[i]->count) + " " + byCount[i]->name;
  }
  // With counts 9, 5, 4, 3, 2, 1 and 1, the first five causes are named and the line ends ", 2 for
  // 2 other causes".
  if (byCount.size() > named) {
    std::size_t rest = 0;
    for (std::size_t i = named; i < byCount.size(); ++i) rest += byCount[i]->count;
    line += ", " + std::to_string(rest) + " for " + std::to_string(byCount.size() - named) +
            " other causes";
  }
  return line;
}

}  // namespace notifier
