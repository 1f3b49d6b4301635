/*
 * Checks how a token cache entry, a JSON text, turns into either a token or an error. The first
 * table pairs each entry with the token or the failure text it must give. The second lists entries
 * of the wrong form, which must share one fixed cause and leave no trace of the token in the text.
 */
#include "notifier/token_cache/token_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using notifier::parseTokenEntry;

TEST(ParseTokenEntryTest, ReturnsTheValueOrTheEntrysOwnFailure) {
  struct Case {
    std::string name;
    std::string entry;
    bool succeeds;
    std::string expected;  // the token, or the failure text
  };
  // An errmsg that is absent or null is no failure, while one with text wins even over a good
  // value. A value that is absent or null, and an entry that is null itself, share one failure
  // text.
  const Case cases[] = {
      {"good token", R"({"value":"TOKEN-1","errmsg":""})", true, "TOKEN-1"},
      {"errmsg absent", R"({"value":"TOKEN-1"})", true, "TOKEN-1"},
      {"errmsg null", R"({"value":"TOKEN-1","errmsg":null})", true, "TOKEN-1"},
      {"names in other letter cases", R"({"VALUE":"T","ErrMsg":""})", true, "T"},
      {"other members passed over", R"({"expires":7200,"value":"T","x":{"value":1}})", true, "T"},
      {"white space around", " \n{\"value\":\"T\"}\r\n\t ", true, "T"},
      {"errmsg set, value too", R"({"value":"T","errmsg":"refresh failed: 40013"})", false,
       "refresh failed: 40013"},
      {"errmsg set, value empty", R"({"errmsg":"x y"})", false, "x y"},
      {"errmsg comes first whatever the order", R"({"errmsg":"bad","value":"T"})", false, "bad"},
      {"value empty", R"({"value":"","errmsg":""})", false, "token is empty"},
      {"value absent", R"({"errmsg":""})", false, "token is empty"},
      {"value null", R"({"value":null})", false, "token is empty"},
      {"empty object", "{}", false, "token is empty"},
      {"null entry", "null", false, "token is empty"},
  };
  for (const Case& c : cases) {
    const auto token = parseTokenEntry(c.entry);
    // The next check picks the side of the result to read by c.succeeds, so it may run only when
    // the result agrees.
    ASSERT_EQ(token.has_value(), c.succeeds) << c.name;
    EXPECT_EQ(c.succeeds ? *token : token.error().text, c.expected) << c.name;
  }
}

TEST(ParseTokenEntryTest, EntriesNotOfTheFormFailWithoutQuotingThem) {
  const std::string cases[] = {
      "",
      "SECRET-TOKEN",
      R"("SECRET-TOKEN")",
      R"(["SECRET-TOKEN"])",
      "42",
      R"({"value":"SECRET-TOKEN")",
      R"({"value":"SECRET-TOKEN"} x)",
      R"({"value":"SECRET-TOKEN"}{})",
      R"({"value":42})",
      R"({"value":["SECRET-TOKEN"]})",
      R"({"value":"SECRET-TOKEN","errmsg":false})",
      "\xEF\xBB\xBF{\"value\":\"SECRET-TOKEN\"}",
  };
  for (const std::string& entry : cases) {
    const auto token = parseTokenEntry(entry);
    ASSERT_FALSE(token.has_value()) << entry;
    EXPECT_EQ(token.error().cause, "token cache entry malformed") << entry;
    // Looking for the first word alone also catches a text that quotes only the start of the
    // token.
    EXPECT_EQ(token.error().text.find("SECRET"), std::string::npos) << token.error().text;
  }
}

}  // namespace
