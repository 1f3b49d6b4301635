// One shape for the failures of the program's parts: what kind of failure (for the caller to act
// on) and a text for the operator (to print as it stands).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace notifier {

template <typename Kind>
struct Failure {
  Kind kind;
  std::string text;

  bool operator==(const Failure&) const = default;
};

// A failure of `kind` with `text`, as the value a step returns when it fails.
template <typename Kind>
std::unexpected<Failure<Kind>> failure(Kind kind, std::string text) {
  return std::unexpected(Failure<Kind>{kind, std::move(text)});
}

// "<what> <path>: <reason>", as in "cannot write journal /var/lib/notifier/x.jsonl: No space left
// on device": the text of a failure on a file or directory.
std::string pathFailureText(std::string_view what, std::string_view path, std::string_view reason);

// The same with the system's words for the error number `error`.
std::string pathFailureText(std::string_view what, std::string_view path, int error);

}  // namespace notifier
