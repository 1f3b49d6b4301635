// The form of a memcached server's answer to "gets" of one key, in the text protocol, checked
// before the memcached client library reads it. The library trusts what it reads: a key longer
// than its array overruns the result, a byte count near 2^64 wraps around its size check, a
// version line without a number makes it read through a null pointer, and it reserves whatever
// size a value announces. Only an answer of the form below ever reaches it:
//
//   [VALUE <key> <flags> <bytes>[ <cas>]\r\n<bytes bytes of data>\r\n]END\r\n
//   ERROR\r\n | SERVER_ERROR[ <text>]\r\n | CLIENT_ERROR[ <text>]\r\n
//
// with <key> the key asked for, single blanks, decimal numbers without sign (flags below 2^32,
// cas below 2^64, bytes at most the entry limit), <text> printable ASCII, and no line longer
// than kAnswerLineLimit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace notifier {

inline constexpr std::size_t kAnswerLineLimit = 320;  // with its line end

struct AnswerCheck {
  enum class Verdict { kComplete, kIncomplete, kMalformed };
  Verdict verdict = Verdict::kIncomplete;
  std::size_t length = 0;  // kComplete: the answer's length; bytes after it are not part of it
  std::string fault;       // kMalformed: what is wrong, without quoting the answer
};

// Checks the bytes received so far. kIncomplete: they begin an answer of that form, and more must
// come; kMalformed: no bytes that may follow can make them one. Never throws.
AnswerCheck checkGetsAnswer(std::string_view received, std::string_view key,
                            std::size_t entryLimit);

}  // namespace notifier
