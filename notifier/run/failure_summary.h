// The line that ends a run with failed deliveries: how many failed, and what they have in common.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace notifier {

// The summary names at most this many causes; the rest are counted together.
inline constexpr std::size_t kMaxCausesNamed = 5;

class FailureSummary {
 public:
  // Counts one failed delivery under `cause`.
  void add(std::string_view cause);

  // The number of failures counted.
  std::size_t failed() const { return failed_; }

  // The failures counted, by cause.
  std::map<std::string, std::size_t> byCause() const;

  // "F of N deliveries failed: 2301 errcode 45015 (not written within 48 hours), 14 token cache
  // unreachable": the causes with their counts, largest first, ties in the order first met; past
  // kMaxCausesNamed, ", K for M other causes". "delivery" when `total` is 1. Never fails.
  std::string text(std::size_t total) const;

 private:
  struct Cause {
    std::string name;
    std::size_t count = 0;
  };
  std::vector<Cause> causes_;  // in the order first met
  std::unordered_map<std::string, std::size_t> positions_;
  std::size_t failed_ = 0;
};

}  // namespace notifier
