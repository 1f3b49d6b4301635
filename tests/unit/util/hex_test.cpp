/*
 * Holds decodeHexInto to the answers of decodeHex on good and bad texts, then checks that it
 * refuses an output of the wrong size.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(DecodeHexIntoTest, DecodesInPlaceExactlyWhatDecodeHexDecodes) {
  const std::string_view texts[] = {"",    "00", "0a1B", "ffFF",     "7e",
                                    "abc", "0g", "a ",   "\xC3\xA9", "0x12"};
  for (const std::string_view text : texts) {
    std::string out(text.size() / 2, '?');
    const bool decoded = util::decodeHexInto(text, out);
    const std::optional<std::string> expected = util::decodeHex(text);
    EXPECT_EQ(decoded, expected.has_value()) << text;
    // After a refusal the output may hold some decoded bytes, so it is compared only on success.
    if (expected) {
      EXPECT_EQ(out, *expected) << text;
    }
  }
}

TEST(DecodeHexIntoTest, RefusesAnOutputOfAnyOtherSize) {
  std::string small(1, '?');
  std::string large(3, '?');
  EXPECT_FALSE(util::decodeHexInto("0a1b", small));
  EXPECT_FALSE(util::decodeHexInto("0a1b", large));
  // The size is judged before anything is written, so the filling must survive.
  EXPECT_EQ(small, "?");
  EXPECT_EQ(large, "???");
}

}  // namespace
