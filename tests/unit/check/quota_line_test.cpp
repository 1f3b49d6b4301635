/*
 * Builds quota answers by hand and checks the line that quotaLine makes of each for a list of
 * three recipients. An answer either carries a quota, judged against the length of the list, or an
 * error code, judged by whether posts would meet the same refusal. No call goes out, so the
 * verdicts depend on these values alone.
 */
#include "notifier/check/quota_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using notifier::MessageQuota;
using notifier::QuotaAnswer;

// Without a quota the line can only go by the code; an empty errmsg stands for an answer that gave
// no text.
QuotaAnswer errcode(std::int64_t code, std::string errmsg = {}) {
  return {.quota = std::nullopt, .errcode = code, .errmsg = std::move(errmsg)};
}

// Used and remaining add up to the daily limit: remaining(2) means 499998 used.
QuotaAnswer remaining(std::int64_t remain) {
  return {.quota = MessageQuota{.dailyLimit = 500000, .used = 500000 - remain, .remain = remain},
          .errcode = 0,
          .errmsg = "ok"};
}

// Each answer against a list of three: whether the line passes, and words it must hold.
TEST(QuotaLineTest, FailsForAnswersEveryPostWouldMeetAndWarnsForOnesThatPass) {
  struct Case {
    std::string name;
    QuotaAnswer answer;
    bool ok;
    std::string words;
  };
  // Joined to the explanation before it and the advice after it, this checks that the three follow
  // one another without a gap.
  const std::string everyPost = ": every post would be refused the same way; ";
  // With 2 left for 3 recipients the line warns of 1 short and still passes; with 0 left it fails.
  // Code 45009 as an answer passes, because there it is the quota interface's allowance that ran
  // out, not the one for messages. The texts given with -1 and 48001 do not appear in the expected
  // words, while those of 40001, 40164 and 61000 are quoted.
  const Case cases[] = {
      {"enough left", remaining(499000), true,
       "499000 of 500000 customer-service messages left today, enough for the list's 3"},
      {"short of the list", remaining(2), true, "; WARNING: 1 short of the list's 3 recipients"},
      {"nothing left", remaining(0), false, "every post would be refused (errcode 45009)"},
      {"token not valid", errcode(40001, "invalid credential"), false,
       "WeChat answered errcode 40001 (the access token is not valid: WeChat does not take the "
       "token the token cache holds, or another process renewed it since; errmsg \"invalid "
       "credential\")" +
           everyPost + "fix the process that keeps the token"},
      {"token not valid, the other code", errcode(40014), false,
       "errcode 40014 (the access token is not valid"},
      {"no token", errcode(41001), false, "errcode 41001 (no access token came with the call"},
      {"token expired", errcode(42001), false,
       "errcode 42001 (the access token has expired: it is not being renewed)" + everyPost +
           "fix the process that keeps the token"},
      {"address not allowed", errcode(40164, "invalid ip 203.0.113.7, not in whitelist"), false,
       "errcode 40164 (this machine's address is not on the account's IP allow list; errmsg "
       "\"invalid ip 203.0.113.7, not in whitelist\")" +
           everyPost + "add this machine's outgoing address to the IP allow list"},
      {"busy", errcode(-1, "system error"), true,
       "WeChat answered errcode -1 (WeChat was busy); WARNING: the day's quota could not be read "
       "now"},
      {"the quota interface's own allowance", errcode(45009), true,
       "errcode 45009 (the quota interface's own daily allowance is used up); WARNING"},
      {"no permission for the quota interface", errcode(48001, "api unauthorized"), true,
       "WeChat answered errcode 48001 (the account lacks permission for this interface): the "
       "day's quota cannot be read for this account"},
      {"a code of no known meaning", errcode(61000, "something new"), true,
       "WeChat answered errcode 61000 (errmsg \"something new\"): the day's quota cannot be read"},
  };
  for (const Case& c : cases) {
    const notifier::CheckResult line = notifier::quotaLine(c.answer, 3);
    EXPECT_EQ(line.ok, c.ok) << c.name << ": " << line.detail;
    // A search, not a comparison, so a case may name just the part of the line it is about.
    EXPECT_NE(line.detail.find(c.words), std::string::npos) << c.name << ": " << line.detail;
  }
}

}  // namespace
