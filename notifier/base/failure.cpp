/*
 * Joins what failed, the path and the reason into one text for the operator.
 */
#include "notifier/base/failure.h"

#include <cstring>

namespace notifier {

std::string pathFailureText(std::string_view what, std::string_view path, std::string_view reason) {
  std::string text(what);
  text.append(" ").append(path).append(": ").append(reason);
  return text;
}

std::string pathFailureText(std::string_view what, std::string_view path, int error) {
  // The append copies strerror's words before a later strerror call can overwrite them.
  return pathFailureText(what, path, std::string_view(std::strerror(error)));
}

}  // namespace notifier
