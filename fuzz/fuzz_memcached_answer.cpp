// Fuzzes the check of a memcached server's answer to "gets" with arbitrary bytes. Beyond never
// crashing, hanging or throwing, the check keeps its contract:
// - it calls the bytes complete exactly when they start with an answer of the form, as worked out
//   here independently (numbers compared as digit strings, not converted), with its length, what
//   it says and where its value lies;
// - bytes it calls malformed stay malformed whatever follows them;
// - bytes it calls incomplete are never longer than the longest answer of the form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "notifier/token_cache/memcached_answer.h"

namespace {

using notifier::AnswerCheck;
using notifier::checkGetsAnswer;
using notifier::kAnswerLineLimit;
using Says = AnswerCheck::Says;

struct Reference {
  std::size_t length;
  Says says;
  std::size_t valueOffset = 0;
  std::size_t valueLength = 0;
};

constexpr std::string_view kKey = "wx0123456789abcdef";
constexpr std::size_t kLimit = 64;

bool allDigits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

// A number of digits without sign that is at most `max`, written in decimal: compared as text.
bool atMost(std::string_view digits, std::string_view max) {
  if (!allDigits(digits)) return false;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits.size() < max.size() || (digits.size() == max.size() && digits <= max);
}

std::optional<Reference> referenceAnswer(std::string_view in) {
  const std::size_t end = in.find("\r\n");
  if (end == std::string_view::npos || end + 2 > kAnswerLineLimit) return std::nullopt;
  const std::string_view line = in.substr(0, end);
  for (const char c : line) {
    if (c == '\r' || c == '\n') return std::nullopt;
  }
  if (line == "END") return Reference{end + 2, Says::kNoEntry};
  if (line == "ERROR" || line == "SERVER_ERROR" || line == "CLIENT_ERROR") {
    return Reference{end + 2, Says::kError};
  }
  for (const std::string_view word : {"SERVER_ERROR ", "CLIENT_ERROR "}) {
    if (!line.starts_with(word)) continue;
    for (const char c : line) {
      if (c < 0x20 || c > 0x7e) return std::nullopt;
    }
    return Reference{end + 2, Says::kError};
  }
  if (!line.starts_with("VALUE ")) return std::nullopt;
  std::vector<std::string> fields(1);
  for (const char c : line.substr(6)) {
    if (c == ' ') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  if (fields.size() != 3 && fields.size() != 4) return std::nullopt;
  if (fields[0] != kKey || !atMost(fields[1], "4294967295") || !atMost(fields[2], "64") ||
      (fields.size() == 4 && !atMost(fields[3], "18446744073709551615"))) {
    return std::nullopt;
  }
  if (fields[1].size() > 10 || fields[2].size() > 20 ||
      (fields.size() == 4 && fields[3].size() > 20)) {
    return std::nullopt;
  }
  const std::size_t bytes = std::stoul(fields[2]);
  const std::size_t tail = end + 2 + bytes;
  if (in.size() < tail + 7 || in.substr(tail, 7) != "\r\nEND\r\n") return std::nullopt;
  return Reference{tail + 7, Says::kValue, end + 2, bytes};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const AnswerCheck check = checkGetsAnswer(in, kKey, kLimit);
  const std::optional<Reference> reference = referenceAnswer(in);

  fuzz::require((check.verdict == AnswerCheck::Verdict::kComplete) == reference.has_value(),
                "complete exactly when the bytes start with an answer of the form");
  if (reference) {
    fuzz::require(check.length == reference->length, "the answer's length");
    fuzz::require(check.says == reference->says, "what the answer says");
    if (reference->says == Says::kValue) {
      fuzz::require(check.valueOffset == reference->valueOffset &&
                        check.valueLength == reference->valueLength,
                    "where the value lies");
    }
  }
  if (check.verdict == AnswerCheck::Verdict::kMalformed) {
    fuzz::require(!check.fault.empty(), "a malformed answer has a fault text");
    const std::string longer = std::string(in) + "\r\nEND\r\n";
    fuzz::require(checkGetsAnswer(longer, kKey, kLimit).verdict == AnswerCheck::Verdict::kMalformed,
                  "malformed stays malformed");
  }
  if (check.verdict == AnswerCheck::Verdict::kIncomplete) {
    fuzz::require(size < kAnswerLineLimit + kLimit + 7, "an incomplete answer is bounded");
  }
  return 0;
}
