/*
 * Checks how checkGetsAnswer judges the bytes received so far for a gets request: complete,
 * incomplete or malformed. The first test takes well-formed answers, checks their length and
 * value, then repeats the check with foreign bytes appended and with the answer cut short at each
 * position. The second feeds input that breaks the protocol, the key or the size limit and looks
 * for a matching part of the fault text. Both run a table of cases against one key and one limit.
 */
#include "notifier/token_cache/memcached_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using notifier::AnswerCheck;
using notifier::checkGetsAnswer;
using Verdict = AnswerCheck::Verdict;
using namespace std::string_literals;

constexpr std::string_view kKey = "wx0123456789abcdef";
constexpr std::size_t kLimit = 64;

TEST(CheckGetsAnswerTest, AnswersOfTheFormAreCompleteAndEveryPrefixIsIncomplete) {
  using Says = AnswerCheck::Says;
  struct Case {
    std::string answer;
    Says says;
    std::string value;  // for Says::kValue
  };
  // Several cases sit on the last accepted number: flags of 2^32 - 1, a cas of 2^64 - 1 and a
  // value of 64 bytes, equal to kLimit. The cas after the byte count may be absent.
  const Case cases[] = {
      {"END\r\n", Says::kNoEntry, ""},
      {"VALUE wx0123456789abcdef 0 3\r\nabc\r\nEND\r\n", Says::kValue, "abc"},
      {"VALUE wx0123456789abcdef 4294967295 3 18446744073709551615\r\nabc\r\nEND\r\n", Says::kValue,
       "abc"},
      {"VALUE wx0123456789abcdef 0 0 7\r\n\r\nEND\r\n", Says::kValue, ""},
      // The data is any bytes, line ends and "END" included.
      {"VALUE wx0123456789abcdef 0 7\r\nEND\r\n\0x\r\nEND\r\n"s, Says::kValue, "END\r\n\0x"s},
      {"VALUE wx0123456789abcdef 1 64 2\r\n" + std::string(64, 'v') + "\r\nEND\r\n", Says::kValue,
       std::string(64, 'v')},
      {"ERROR\r\n", Says::kError, ""},
      {"SERVER_ERROR\r\n", Says::kError, ""},
      {"SERVER_ERROR out of memory storing object\r\n", Says::kError, ""},
      {"CLIENT_ERROR bad command line format\r\n", Says::kError, ""},
  };
  for (const Case& c : cases) {
    const std::string& answer = c.answer;
    SCOPED_TRACE(answer);
    const AnswerCheck whole = checkGetsAnswer(answer, kKey, kLimit);
    EXPECT_EQ(whole.verdict, Verdict::kComplete) << whole.fault;
    EXPECT_EQ(whole.length, answer.size());
    EXPECT_EQ(whole.says, c.says);
    // The offset counts from the start of the received bytes. For the value abc with flags 0 and
    // no cas, the VALUE line and its line end take 30 bytes, so valueOffset is 30 and valueLength
    // 3.
    if (c.says == Says::kValue) {
      EXPECT_EQ(answer.substr(whole.valueOffset, whole.valueLength), c.value);
    }
    // Bytes behind the answer are not part of it.
    const AnswerCheck followed = checkGetsAnswer(answer + "VERSION\r\n", kKey, kLimit);
    EXPECT_EQ(followed.verdict, Verdict::kComplete);
    EXPECT_EQ(followed.length, answer.size());
    // Proper prefixes start with the empty one. The value that contains its own END line shows
    // that the announced count, not the first END, decides where the data stops.
    for (std::size_t cut = 0; cut < answer.size(); ++cut) {
      EXPECT_EQ(checkGetsAnswer(answer.substr(0, cut), kKey, kLimit).verdict, Verdict::kIncomplete)
          << "cut at " << cut;
    }
  }
}

TEST(CheckGetsAnswerTest, AnythingElseIsMalformedAsSoonAsItShows) {
  struct Case {
    std::string name;
    std::string received;
    std::string fault;  // a part of the fault text
  };
  // These 25 bytes plus 296 digits make the unfinished line of 321 bytes, one more than allowed.
  const std::string line = "VALUE wx0123456789abcdef ";
  // Neighbouring cases separate the checks: a count of 2^64 - 1 is still a number and fails on the
  // limit, while 2^64 fails on form. The 300-byte key gives a line of only 310 bytes, so it is the
  // key that is refused, not the length.
  const Case cases[] = {
      {"unknown line", "HELLO THERE\r\n", "outside the protocol"},
      {"unknown start, line unfinished", "HEL", "outside the protocol"},
      {"version line without its number", "VERSION\r\n", "outside the protocol"},
      {"lower case", "end\r\n", "outside the protocol"},
      {"line end without CR", "END\n", "outside the protocol"},
      {"CR inside the line", "EN\rD\r\n", "outside the protocol"},
      {"END with more on its line", "END x\r\n", "outside the protocol"},
      {"error text with a control character", "SERVER_ERROR a\tb\r\n", "outside the protocol"},
      {"error word run on", "SERVER_ERRORS\r\n", "outside the protocol"},
      {"VALUE without its blank", "VALUEx", "outside the protocol"},
      {"another key", "VALUE wx0123456789abcdee 0 1\r\n", "another key"},
      {"a key of 300 bytes", "VALUE " + std::string(300, 'k') + " 0 1\r\n", "another key"},
      {"a line of 321 bytes, unfinished", line + std::string(296, '1'), "longer than 320"},
      {"two fields", line + "0\r\n", "wrong form"},
      {"five fields", line + "0 1 2 3\r\n", "wrong form"},
      {"double blank", line + "0  1\r\n", "wrong form"},
      {"trailing blank", line + "0 1 \r\n", "wrong form"},
      {"negative count", line + "0 -1\r\n", "wrong form"},
      {"signed count", line + "0 +1\r\n", "wrong form"},
      {"flags of 2^32", line + "4294967296 1\r\n", "wrong form"},
      {"cas of 2^64", line + "0 1 18446744073709551616\r\n", "wrong form"},
      {"count of 2^64", line + "0 18446744073709551616\r\n", "wrong form"},
      {"count of 2^64 - 1", line + "0 18446744073709551615\r\n", "larger than 64 bytes"},
      {"count above the limit", line + "0 65\r\n", "larger than 64 bytes"},
      {"value longer than announced", line + "0 1\r\nab\r\nEND\r\n", "longer than announced"},
      {"two values", line + "0 1\r\na\r\n" + line + "0 1\r\nb\r\nEND\r\n", "more than one value"},
      {"value then junk", line + "0 1\r\na\r\nOK\r\n", "outside the protocol"},
  };
  // The quoting check searches for the 17 characters that kKey and the other key ending in dee
  // share, so an echo of either fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AnswerCheck check = checkGetsAnswer(c.received, kKey, kLimit);
    EXPECT_EQ(check.verdict, Verdict::kMalformed);
    EXPECT_NE(check.fault.find(c.fault), std::string::npos) << check.fault;
    // The fault never quotes the answer.
    EXPECT_EQ(check.fault.find("wx0123456789abcde"), std::string::npos) << check.fault;
  }
}

}  // namespace
