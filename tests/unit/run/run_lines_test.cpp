/*
 * Checks the closing sentences of a run as exact strings: the one for recipients not sent to when
 * a limit stops the run, and the one that adds remedies to a failure summary. The first is built
 * from a failure and a ledger, so the same failure is tried on a ledger with a journal and on one
 * in memory. Neither ledger starts a delivery, which is why each expected text says 10 of 10.
 */
#include "notifier/run/run_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "notifier/delivery/delivery_failure.h"
#include "temp_dir.h"

namespace notifier {
namespace {

DeliveryFailure refusedWith(std::int64_t errcode, std::string cause) {
  return {.cause = std::move(cause), .text = "x", .retry = Retry::kMayPass, .errcode = errcode};
}

// A refusal of the account names what to fix before the advice, with a journal or without; the
// network's and an unknown limit's keep their words.
TEST(RunLinesTest, ALimitThatStopsTheRunSaysWhatToFixFirst) {
  // Declared before the ledger, so it is destroyed after it and outlives the journal kept in it.
  TempDir dir;
  auto journaled = RunLedger::start(JournalDirectory::open(dir.path("")).value(), 1,
                                    std::string(64, 'a'), 10, 1);
  ASSERT_TRUE(journaled.has_value()) << journaled.error().text;
  const RunLedger inMemory = RunLedger::inMemory(10);
  struct Case {
    DeliveryFailure limit;
    bool journal;
    std::string text;
  };
  // One errcode gives two endings: with a journal the resume command and its count, without one
  // the warning that a run sends to everybody again. The third case carries no errcode and so
  // names no fault of the account.
  const Case cases[] = {
      {refusedWith(45009, "errcode 45009 (daily quota used up)"), true,
       "10 of 10 not sent: errcode 45009 (daily quota used up), and no later post could pass; 0 "
       "delivered, 0 failed; not the followers' fault: wait for the account's daily quota to "
       "renew, then: notifier --resume sends to 10 not started"},
      {refusedWith(45009, "errcode 45009 (daily quota used up)"), false,
       "10 of 10 not sent: errcode 45009 (daily quota used up), and no later post could pass; not "
       "the followers' fault: wait for the account's daily quota to renew; a run then sends to "
       "everybody again (with NOTIFIER_JOURNAL_DIR, notifier --resume sends to them only)"},
      {failedDelivery(std::string(kCauseWechatUnreachable), "x", Retry::kMayPass).error(), true,
       "10 of 10 not sent: WeChat unreachable, and no later post could pass; 0 delivered, 0 "
       "failed; once WeChat can be reached: notifier --resume sends to 10 not started"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notSentText(c.limit, c.journal ? *journaled : inMemory), c.text) << c.text;
  }
}

TEST(RunLinesTest, ASummaryEndsWithWhatToFix) {
  const std::vector<std::string_view> none;
  const std::vector<std::string_view> two = {"wait for the quota", "fix the token writer"};
  // With no summary there is nothing to remedy, so the remedies are dropped.
  EXPECT_EQ(withRemedies("", two), "");
  EXPECT_EQ(withRemedies("2 of 3 deliveries failed: ...", none), "2 of 3 deliveries failed: ...");
  EXPECT_EQ(withRemedies("2 of 3 deliveries failed: ...", two),
            "2 of 3 deliveries failed: ...; not the followers' fault: wait for the quota, and fix "
            "the token writer");
}

}  // namespace
}  // namespace notifier
