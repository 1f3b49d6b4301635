/*
 * Checks both directions of the JSON exchanged with WeChat: buildTextMessageBody turns recipient
 * and text into the request, readWechatAnswer fills a record from the reply. Requests are compared
 * byte for byte, and once by parsing them back. Replies are read into a record that already holds
 * values, because members the reply lacks must leave them as they were. Bodies of another form
 * must give an error text, and one case checks that it does not repeat the body.
 */
#include "notifier/delivery/wechat_message.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using notifier::buildTextMessageBody;
using notifier::readWechatAnswer;
using notifier::WechatAnswer;

// U+FFFD, the replacement character, in UTF-8. The builder puts one in for each stray byte:
// \xE9\x80, two bytes of a three-byte character, comes out as two of them.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(BuildTextMessageBodyTest, WritesTheMembersInOrderWithRawUtf8AndALineFeed) {
  struct Case {
    std::string name;
    std::string touser;
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "oUser1", "hello",
       R"({"touser":"oUser1","msgtype":"text","text":{"content":"hello"}})"
       "\n"},
      {"both empty", "", "",
       R"({"touser":"","msgtype":"text","text":{"content":""}})"
       "\n"},
      {"chinese stays raw", "o", "服务已恢复",
       R"({"touser":"o","msgtype":"text","text":{"content":"服务已恢复"}})"
       "\n"},
      {"JSON escapes only where needed", "o", "\"q\" \\ <a&b> /\n\t",
       R"({"touser":"o","msgtype":"text","text":{"content":"\"q\" \\ <a&b> /\n\t"}})"
       "\n"},
      {"other controls and NUL", std::string("o\0", 2), "\x01\x1F",
       R"({"touser":"o\u0000","msgtype":"text","text":{"content":"\u0001\u001f"}})"
       "\n"},
      {"cut character in content and touser", "o\xFF", "x\xE9\x80",
       "{\"touser\":\"o" + kFFFD + "\",\"msgtype\":\"text\",\"text\":{\"content\":\"x" + kFFFD +
           kFFFD + "\"}}\n"},
  };
  for (const Case& c : cases) {
    // An exact comparison also pins the order of the members and the closing line feed, which
    // parsing would not show.
    EXPECT_EQ(buildTextMessageBody(c.touser, c.content), c.expected) << c.name;
  }
}

TEST(BuildTextMessageBodyTest, DecodesBackToTheSameCharacters) {
  // 498 bytes and a three-byte character cut at the 500th byte, as the message file can give.
  const std::string content = std::string("<>&\"\\\n\t通知") + std::string(485, 'm') + "\xE9\x80";
  // parse() throws on malformed JSON, which fails the test, and takes the final line feed as white
  // space.
  const auto decoded = nlohmann::json::parse(buildTextMessageBody("oX", content));
  EXPECT_EQ(decoded["touser"], "oX");
  EXPECT_EQ(decoded["msgtype"], "text");
  // The 7 ASCII characters, 6 bytes of Chinese and 485 letters make the 498 bytes that survive;
  // the two cut bytes grow to three each, so 504 bytes come back.
  EXPECT_EQ(decoded["text"]["content"], content.substr(0, 498) + kFFFD + kFFFD);
}

TEST(ReadWechatAnswerTest, ReadsTheFirstValueIntoTheRecord) {
  struct Case {
    std::string name;
    std::string body;
    std::int64_t errcode;
    std::string errmsg;
  };
  const Case cases[] = {
      {"ok", R"({"errcode":0,"errmsg":"ok"})", 0, "ok"},
      {"expired", R"({"errcode":42001,"errmsg":"access_token expired rid: 1"})", 42001,
       "access_token expired rid: 1"},
      {"negative", R"({"errcode":-1,"errmsg":"system error"})", -1, "system error"},
      {"names in other letter cases", R"({"ErrCode":40003,"ERRMSG":"invalid openid"})", 40003,
       "invalid openid"},
      {"other members passed over", R"({"x":[1,{"errcode":5}],"errcode":45015,"y":null})", 45015,
       "previous"},
      {"text after the value is not read", R"({"errcode":7} trailing {garbage)", 7, "previous"},
      {"second value ignored", R"({"errcode":8}{"errcode":9})", 8, "previous"},
      {"missing members keep the previous values", "{}", 42001, "previous"},
      {"null members keep the previous values", R"({"errcode":null,"errmsg":null})", 42001,
       "previous"},
      {"null answer keeps everything", "null", 42001, "previous"},
      {"white space before", " \r\n\t{\"errcode\":3}", 3, "previous"},
      {"largest errcode", R"({"errcode":9223372036854775807})", 9223372036854775807LL, "previous"},
  };
  for (const Case& c : cases) {
    // A new record for each row, with values that differ from 0 and empty, so that a member kept
    // can be told from one reset.
    WechatAnswer answer{.errcode = 42001, .errmsg = "previous"};
    const auto read = readWechatAnswer(c.body, answer);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
    EXPECT_EQ(answer.errcode, c.errcode) << c.name;
    EXPECT_EQ(answer.errmsg, c.errmsg) << c.name;
  }
}

TEST(ReadWechatAnswerTest, FailsForBodiesNotOfTheAnswersForm) {
  // The number rows mark the limits: 9223372036854775808 is one more than the largest 64-bit
  // signed value, and 1e3 is refused for its form though its value is whole.
  const std::string cases[] = {
      "",
      "   ",
      "<html>busy</html>",
      R"({"errcode":0)",
      "\xEF\xBB\xBF{\"errcode\":0}",
      "[]",
      R"("ok")",
      "0",
      "true",
      R"({"errcode":"0"})",
      R"({"errcode":1.5})",
      R"({"errcode":1e3})",
      R"({"errcode":9223372036854775808})",
      R"({"errcode":true})",
      R"({"errmsg":3})",
      R"({"errmsg":["x"]})",
      R"({"errmsg":{}})",
  };
  for (const std::string& body : cases) {
    WechatAnswer answer;
    const auto read = readWechatAnswer(body, answer);
    ASSERT_FALSE(read.has_value()) << body;
    EXPECT_FALSE(read.error().empty()) << body;
  }
}

TEST(ReadWechatAnswerTest, FailureTextsDoNotQuoteTheBody) {
  WechatAnswer answer;
  // The string has no closing quote, so reading fails right after the words that must not appear
  // in the error.
  const auto read = readWechatAnswer(R"({"errmsg":"secret-words)", answer);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().find("secret-words"), std::string::npos) << read.error();
}

}  // namespace
