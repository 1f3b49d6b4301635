/*
 * Opens input files without blocking and hands back open's result unchecked, -1 included.
 */
#include "notifier/input/read_only_file.h"

#include <fcntl.h>

namespace notifier {

UniqueFd openForReading(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

}  // namespace notifier
