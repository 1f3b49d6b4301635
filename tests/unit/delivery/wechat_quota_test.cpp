/*
 * Runs a table of response bodies through readQuotaAnswer and checks its three outcomes: a quota,
 * an errcode without a quota, or a refusal with a message. A row whose fault text is empty expects
 * a successful read; for the other rows only the refusal message is examined. A body without
 * "errcode" reads as errcode 0, as the second row shows.
 */
#include "notifier/delivery/wechat_quota.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReadQuotaAnswerTest, TakesTheQuotaOrTheErrcodeAndRefusesAnythingElseWithoutQuotingIt) {
  struct Case {
    std::string body;
    std::optional<notifier::MessageQuota> quota;
    std::int64_t errcode;
    std::string fault;  // empty: read
  };
  const Case cases[] = {
      {R"({"errcode":0,"errmsg":"ok","quota":{"daily_limit":500000,"used":3,"remain":499997}})",
       notifier::MessageQuota{.dailyLimit = 500000, .used = 3, .remain = 499997}, 0, ""},
      {R"({"quota":{"daily_limit":10,"used":10,"remain":0}})",
       notifier::MessageQuota{.dailyLimit = 10, .used = 10, .remain = 0}, 0, ""},
      {R"({"errcode":48001,"errmsg":"api unauthorized"})", std::nullopt, 48001, ""},
      {R"({"errcode":0,"errmsg":"ok"})", std::nullopt, 0, "holds no \"quota\""},
      {R"({"errcode":0,"quota":{"daily_limit":"SECRET","used":1,"remain":1}})", std::nullopt, 0,
       "\"daily_limit\" is not a whole number"},
      {R"({"errcode":"0"})", std::nullopt, 0, "\"errcode\" is not a whole number"},
      {"SECRET<html>", std::nullopt, 0, "not JSON"},
      {"[]", std::nullopt, 0, "no object"},
  };
  for (const Case& c : cases) {
    const auto answer = notifier::readQuotaAnswer(c.body);
    if (!c.fault.empty()) {
      ASSERT_FALSE(answer.has_value()) << c.body;
      EXPECT_NE(answer.error().find(c.fault), std::string::npos) << answer.error();
      // SECRET stands in two of the refused bodies, once as a member's value and once in text that
      // is not JSON, so finding it here would mean that the message echoes its input.
      EXPECT_EQ(answer.error().find("SECRET"), std::string::npos) << answer.error();
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << c.body << ": " << answer.error();
    EXPECT_EQ(answer->errcode, c.errcode) << c.body;
    // Has to end the test on a mismatch, because the comparisons below dereference the answer's
    // quota whenever the row has one.
    ASSERT_EQ(answer->quota.has_value(), c.quota.has_value()) << c.body;
    if (c.quota) {
      EXPECT_EQ(answer->quota->dailyLimit, c.quota->dailyLimit);
      EXPECT_EQ(answer->quota->used, c.quota->used);
      EXPECT_EQ(answer->quota->remain, c.quota->remain);
    }
  }
}

}  // namespace
