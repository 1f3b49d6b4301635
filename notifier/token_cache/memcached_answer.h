// The form of a memcached server's answer to "gets" of one key, in the text protocol. The server
// is another party: nothing of its answer is used before the whole answer is known to be of this
// form, so that no announced size is reserved, no value under another key is taken and no answer
// can run on forever:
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
  // What a complete answer says: a value, no entry under the key (END alone), or an error line.
  enum class Says { kValue, kNoEntry, kError };
  Verdict verdict = Verdict::kIncomplete;
  std::size_t length = 0;       // kComplete: the answer's length; bytes after it are not part of it
  Says says = Says::kNoEntry;   // kComplete only
  std::size_t valueOffset = 0;  // kValue: where the value's bytes start in the answer
  std::size_t valueLength = 0;  // kValue: how many there are
  std::string fault;            // kMalformed: what is wrong, without quoting the answer
};

// Checks the bytes received so far. kIncomplete: they begin an answer of that form, and more must
// come; kMalformed: no bytes that may follow can make them one. Never throws.
AnswerCheck checkGetsAnswer(std::string_view received, std::string_view key,
                            std::size_t entryLimit);

}  // namespace notifier
