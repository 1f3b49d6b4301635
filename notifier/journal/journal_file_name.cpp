#include "notifier/journal/journal_file_name.h"

#include <algorithm>
#include <charconv>
#include <cstddef>

namespace notifier {
namespace {

constexpr std::string_view kFileNamePrefix = "notifier-";
constexpr std::string_view kFileNameSuffix = ".jsonl";
// A process id is a positive int: at most ten digits.
constexpr std::size_t kMaxPidDigits = 10;
// Sequence numbers are written with at least this many digits, so that names list in their order
// for a long while; a 64-bit number has at most twenty.
constexpr std::size_t kMinSequenceDigits = 8;
constexpr std::size_t kMaxSequenceDigits = 20;

bool allDigits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string journalFileName(std::uint64_t sequence, JournalTime started) {
  std::string number = std::to_string(sequence);
  if (number.size() < kMinSequenceDigits) number.insert(0, kMinSequenceDigits - number.size(), '0');
  std::string name(kFileNamePrefix);
  name.append(number).append("-").append(formatCompactJournalTime(started)).append(kFileNameSuffix);
  return name;
}

std::optional<JournalName> parseJournalFileName(std::string_view name) {
  if (!name.starts_with(kFileNamePrefix) || !name.ends_with(kFileNameSuffix)) return std::nullopt;
  name.remove_prefix(kFileNamePrefix.size());
  name.remove_suffix(kFileNameSuffix.size());
  // The older form: the time first, then the process id.
  if (name.size() > kCompactJournalTimeBytes + 1 && name[kCompactJournalTimeBytes] == '-') {
    const std::string_view pid = name.substr(kCompactJournalTimeBytes + 1);
    if (pid.size() > kMaxPidDigits || !allDigits(pid)) return std::nullopt;
    const auto started = parseCompactJournalTime(name.substr(0, kCompactJournalTimeBytes));
    if (!started) return std::nullopt;
    return JournalName{.sequence = 0, .started = *started};
  }
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash > kMaxSequenceDigits) return std::nullopt;
  const std::string_view number = name.substr(0, dash);
  std::uint64_t sequence = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), sequence);
  if (number.empty() || !allDigits(number) || error != std::errc{} ||
      end != number.data() + number.size() || sequence == 0) {
    return std::nullopt;
  }
  const auto started = parseCompactJournalTime(name.substr(dash + 1));
  if (!started) return std::nullopt;
  return JournalName{.sequence = sequence, .started = *started};
}

}  // namespace notifier
