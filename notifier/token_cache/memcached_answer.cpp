/*
 * Judges whether the bytes received so far are, can still become, or can no longer be a memcached
 * answer to "gets" of one key. The first line is settled first; for a VALUE line the announced
 * byte count then locates the data and the END line behind it. Nothing is remembered between
 * calls, so each call needs the bytes from the answer's start. The result gives offsets into those
 * bytes rather than a copy of the value.
 */
#include "notifier/token_cache/memcached_answer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

namespace notifier {
namespace {

using Verdict = AnswerCheck::Verdict;

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kEnd = "END\r\n";

using Says = AnswerCheck::Says;

AnswerCheck complete(std::size_t length, Says says) {
  AnswerCheck check;
  check.verdict = Verdict::kComplete;
  check.length = length;
  check.says = says;
  return check;
}
AnswerCheck value(std::size_t length, std::size_t valueOffset, std::size_t valueLength) {
  AnswerCheck check = complete(length, Says::kValue);
  check.valueOffset = valueOffset;
  check.valueLength = valueLength;
  return check;
}
// The defaults of AnswerCheck already mean kIncomplete.
AnswerCheck incomplete() {
  return AnswerCheck{};
}
AnswerCheck malformed(std::string fault) {
  AnswerCheck check;
  check.verdict = Verdict::kMalformed;
  check.fault = std::move(fault);
  return check;
}
AnswerCheck outsideProtocol(std::string_view what) {
  return malformed("answer outside the protocol: " + std::string(what));
}

// Whether `received` and `expected` agree as far as both go.
bool agrees(std::string_view received, std::string_view expected) {
  // "EN" agrees with "END\r\n" and so does "END\r\nVALUE", but "ENX" does not. Empty text agrees
  // with everything.
  const std::size_t common = std::min(received.size(), expected.size());
  return received.substr(0, common) == expected.substr(0, common);
}

// A decimal number of at most `maxDigits` digits and at most `max`.
bool readNumber(std::string_view text, std::size_t maxDigits, std::uint64_t max,
                std::uint64_t& value) {
  // The digit limit counts leading zeros too, so a padded number cannot grow at will.
  if (text.empty() || text.size() > maxDigits) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Twenty digits can still exceed 64 bits, as 99999999999999999999 does; from_chars then reports
  // an error instead of wrapping.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value <= max;
}

// Two blanks in a row, or one at the end, yield an empty field, which readNumber refuses when a
// number is due there.
std::vector<std::string_view> splitAtBlanks(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t blank = text.find(' ', start);
    // At the last field `blank` is npos, and substr cuts the oversized count down to the rest of
    // the text.
    fields.push_back(text.substr(start, blank - start));
    if (blank == std::string_view::npos) return fields;
    start = blank + 1;
  }
}

bool isPrintable(std::string_view text) {
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7e.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

AnswerCheck checkErrorLine(std::string_view line, std::size_t length) {
  for (const std::string_view word : {"SERVER_ERROR", "CLIENT_ERROR"}) {
    if (line == word) return complete(length, Says::kError);
    // The index is in range because a line equal to the word has returned just above.
    // "SERVER_ERRORS" matches neither test and ends as an unknown line.
    if (line.starts_with(word) && line[word.size()] == ' ') {
      return isPrintable(line) ? complete(length, Says::kError)
                               : outsideProtocol("an error line with a control character");
    }
  }
  return outsideProtocol("an unknown line");
}

// The answer after a complete VALUE line of `lineLength` bytes announcing `bytes` bytes.
AnswerCheck checkValueAndEnd(std::string_view received, std::size_t lineLength, std::size_t bytes) {
  // The data is skipped by count, never searched, so a value may itself contain CR LF or "END".
  // For "VALUE k 0 3\r\nabc\r\nEND\r\n", lineLength is 13, dataEnd 16 and the whole answer 16 + 2
  // + 5 = 23 bytes.
  const std::size_t dataEnd = lineLength + bytes;
  if (received.size() <= dataEnd) return incomplete();
  const std::string_view rest = received.substr(dataEnd);
  // One wrong byte after the data is enough to refuse; a lone CR still agrees and waits for its
  // LF.
  if (!agrees(rest, kLineEnd)) return outsideProtocol("a value longer than announced");
  if (rest.size() <= kLineEnd.size()) return incomplete();
  const std::string_view end = rest.substr(kLineEnd.size());
  // Bytes beyond END do not spoil the answer; the reported length stops before them.
  if (agrees(end, kEnd)) {
    return end.size() >= kEnd.size()
               ? value(dataEnd + kLineEnd.size() + kEnd.size(), lineLength, bytes)
               : incomplete();
  }
  if (agrees(end, "VALUE")) return outsideProtocol("more than one value");
  return outsideProtocol("an unknown line after the value");
}

}  // namespace

// The tests run from form to meaning: line ends and line length first, then the kind of line, then
// its fields. A fault in the first line is therefore reported without waiting for any data.
AnswerCheck checkGetsAnswer(std::string_view received, std::string_view key,
                            std::size_t entryLimit) {
  const std::size_t lineEnd = received.find(kLineEnd);
  const std::string_view line =
      lineEnd == std::string_view::npos ? received : received.substr(0, lineEnd);
  // A lone CR or LF would end the line for the client but not here.
  const std::string_view lineBody = lineEnd == std::string_view::npos && line.ends_with('\r')
                                        ? line.substr(0, line.size() - 1)
                                        : line;
  // The CR set aside above may be the first half of a line end whose LF has yet to come.
  if (lineBody.find_first_of("\r\n") != std::string_view::npos) {
    return outsideProtocol("a line end other than CR LF");
  }
  const std::size_t lineLength = line.size() + kLineEnd.size();
  // An unfinished line is measured by what has arrived, so a server that never ends its line is
  // refused once it passes the limit.
  if ((lineEnd == std::string_view::npos ? received.size() : lineLength) > kAnswerLineLimit) {
    return outsideProtocol("a line longer than " + std::to_string(kAnswerLineLimit) + " bytes");
  }

  if (lineEnd == std::string_view::npos) {
    // Only the start of the first line so far: it must begin one of the answer's lines.
    for (const std::string_view start :
         {"VALUE ", "END", "ERROR", "SERVER_ERROR", "CLIENT_ERROR"}) {
      // With nothing received yet, the first comparison already agrees and the answer counts as
      // incomplete.
      if (agrees(lineBody, start)) return incomplete();
    }
    return outsideProtocol("an unknown line");
  }

  if (line == "END") return complete(lineLength, Says::kNoEntry);
  if (line == "ERROR") return complete(lineLength, Says::kError);
  if (!line.starts_with("VALUE ")) return checkErrorLine(line, lineLength);

  // The 6 skips "VALUE "; what remains is key, flags, byte count and, optionally, cas.
  const std::vector<std::string_view> fields = splitAtBlanks(line.substr(6));
  if (fields.size() != 3 && fields.size() != 4) {
    return outsideProtocol("a value line of the wrong form");
  }
  if (fields[0] != key) return outsideProtocol("a value under another key");
  std::uint64_t number = 0;
  // Flags and cas are checked for form only: `number` is overwritten and not used further.
  if (!readNumber(fields[1], 10, std::numeric_limits<std::uint32_t>::max(), number) ||
      (fields.size() == 4 &&
       !readNumber(fields[3], 20, std::numeric_limits<std::uint64_t>::max(), number))) {
    return outsideProtocol("a value line of the wrong form");
  }
  std::uint64_t bytes = 0;
  if (!readNumber(fields[2], 20, std::numeric_limits<std::uint64_t>::max(), bytes)) {
    return outsideProtocol("a value line of the wrong form");
  }
  // Refused on the announced size alone, before any data is waited for. It also keeps the cast
  // below from losing bits, since entryLimit is itself a std::size_t.
  if (bytes > entryLimit) {
    return malformed("an entry larger than " + std::to_string(entryLimit) + " bytes");
  }
  return checkValueAndEnd(received, lineLength, static_cast<std::size_t>(bytes));
}

}  // namespace notifier
