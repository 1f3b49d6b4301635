/*
 * Copies getenv's text, which later environment changes may overwrite; a set but empty variable
 * gives "", not nullopt.
 */
#include "notifier/base/environment.h"

#include <cstdlib>

namespace notifier {

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace notifier
