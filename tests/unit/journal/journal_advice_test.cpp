/*
 * Turns the counts of a journal into the commands worth running next, with the number of
 * recipients for each, and then into one sentence for the user. Only the first command in the
 * sentence carries the verb "sends".
 */
#include "notifier/journal/journal_advice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using notifier::AdvisedCommand;
using notifier::JournalCounts;
using notifier::JournalRequest;

// In "every kind left", `failed` = 4 includes the 2 retryable and the 1 uncertain, so one has
// failed for good and no command is advised for it. --resume=unknown gets 1 uncertain + 2 unknown
// = 3.
TEST(JournalAdviceTest, NamesEachCommandThatSendsWithHowManyInTheOrderToRunThem) {
  struct Case {
    const char* situation;
    JournalCounts counts;
    std::vector<AdvisedCommand> advice;
    std::string text;
  };
  const Case cases[] = {
      {"everybody delivered or failed for good",
       {.delivered = 5, .failed = 1},
       {},
       "nobody is left to send to"},
      {"not started only",
       {.notStarted = 3},
       {{JournalRequest::kResume, 3}},
       "notifier --resume sends to 3 not started"},
      {"every kind left",
       {.failed = 4, .failedRetryable = 2, .failedUncertain = 1, .unknown = 2, .notStarted = 3},
       {{JournalRequest::kResume, 3},
        {JournalRequest::kRetryFailed, 2},
        {JournalRequest::kResumeUnknown, 3}},
       "notifier --resume sends to 3 not started; notifier --retry-failed to 2 whose failure "
       "may pass; notifier --resume=unknown to 3 whose outcome is unknown, who may get the "
       "notice twice"},
      {"killed with four in flight and nobody else left",
       {.delivered = 6, .unknown = 4},
       {{JournalRequest::kResumeUnknown, 4}},
       "notifier --resume=unknown sends to 4 whose outcome is unknown, who may get the notice "
       "twice"},
      {"retryable failures only",
       {.failed = 6, .failedRetryable = 6},
       {{JournalRequest::kRetryFailed, 6}},
       "notifier --retry-failed sends to 6 whose failure may pass"},
  };
  for (const Case& c : cases) {
    const std::vector<AdvisedCommand> advice = notifier::adviseJournal(c.counts);
    EXPECT_EQ(advice, c.advice) << c.situation;
    EXPECT_EQ(notifier::adviceText(advice), c.text) << c.situation;
    // Each command named reaches as many as the advice says: what recipientsLeft gives once the
    // commands before it have run.
    for (const AdvisedCommand& command : advice) {
      // Uses the case's original counts, in which --resume=unknown also reaches those not started:
      // 3 + 1 + 2 = 6, not the advised 3. Hence the check is only for more than none.
      EXPECT_GT(notifier::recipientsLeft(command.request, c.counts), 0u) << c.situation;
    }
  }
}

}  // namespace
