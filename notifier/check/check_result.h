// One line of `notifier --check`'s report, as its steps give it.
#pragma once

#include <string>

namespace notifier {

// "<what>: ok[: detail]" or "<what>: FAILED: detail".
struct CheckResult {
  bool ok = false;
  std::string detail;
};

inline CheckResult checkPassed(std::string detail = {}) {
  return {true, std::move(detail)};
}
inline CheckResult checkFailed(std::string detail) {
  return {false, std::move(detail)};
}

}  // namespace notifier
