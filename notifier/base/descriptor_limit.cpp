/*
 * Gives the kernel's descriptor limit as a plain count, where a limit that cannot be read and an
 * infinite one both become the largest size_t.
 */
#include "notifier/base/descriptor_limit.h"

#include <sys/resource.h>

#include <limits>

namespace notifier {

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::size_t>::max();
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // With 1024 soft and 4096 hard, success returns 4096, a refusal 1024.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace notifier
