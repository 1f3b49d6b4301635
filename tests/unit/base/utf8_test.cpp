/*
 * Runs replaceInvalidUtf8 over a table of byte strings and compares each result whole: well-formed
 * text must come back unchanged, and each byte outside a well-formed sequence must turn into its
 * own U+FFFD, so a damaged sequence gives as many replacements as it has bytes.
 */
#include "notifier/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using notifier::replaceInvalidUtf8;

const std::string kFFFD = "\xEF\xBF\xBD";

std::string times(const std::string& text, int n) {
  std::string result;
  for (int i = 0; i < n; ++i) result += text;
  return result;
}

TEST(ReplaceInvalidUtf8Test, ReplacesEachByteOutsideAWellFormedSequence) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // The first case passes its length, 5, because a string built from the bare literal would end at
  // the NUL after "a". The overlong forms are 2 + 3 + 4 bytes, hence nine replacements.
  const Case cases[] = {
      {"ascii and controls", std::string("a\0\t\n\x7F", 5), std::string("a\0\t\n\x7F", 5)},
      {"two, three and four bytes", "\xC2\xA9 通 \xF0\x9F\x98\x80", "\xC2\xA9 通 \xF0\x9F\x98\x80"},
      {"edges of the ranges",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {"three-byte character cut after two", "ab\xE9\x80", "ab" + kFFFD + kFFFD},
      {"four-byte character cut after three", "\xF0\x9F\x98", times(kFFFD, 3)},
      {"cut character followed by text", "\xE9\x80x\xE9\x80\x9A", kFFFD + kFFFD + "x通"},
      {"lone continuation bytes", "\x80\xBF", kFFFD + kFFFD},
      {"overlong forms", "\xC0\xAF\xE0\x80\xAF\xF0\x80\x80\xAF", times(kFFFD, 9)},
      {"surrogate", "\xED\xA0\x80", times(kFFFD, 3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80\xF5\x80\x80\x80", times(kFFFD, 8)},
      {"bytes never in UTF-8", "\xFE\xFF", kFFFD + kFFFD},
      {"lead byte then a new character", "\xE9通", kFFFD + "通"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaceInvalidUtf8(c.bytes), c.expected) << c.name;
  }
}

}  // namespace
