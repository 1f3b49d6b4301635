#include "notifier/journal/journal_commands.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "notifier/journal/journal_advice.h"
#include "notifier/journal/journal_choice.h"

namespace notifier {
namespace {

constexpr Standing kEveryStanding[] = {
    Standing::kNotStarted,      Standing::kInFlight,        Standing::kDelivered,
    Standing::kFailedRetryable, Standing::kFailedUncertain, Standing::kFailedForGood,
};

// Which standings each command sends to: the rule the journal's choice and the advice share.
TEST(JournalCommandsTest, EachCommandReachesItsStandings) {
  struct Case {
    JournalRequest request;
    // Reached, in kEveryStanding's order.
    bool reaches[kStandings];
  };
  const Case cases[] = {
      {JournalRequest::kSend, {true, true, true, true, true, true}},
      {JournalRequest::kSendFresh, {true, true, true, true, true, true}},
      {JournalRequest::kResume, {true, false, false, false, false, false}},
      {JournalRequest::kRetryFailed, {false, false, false, true, false, false}},
      {JournalRequest::kResumeUnknown, {true, true, false, false, true, false}},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < kStandings; ++i) {
      EXPECT_EQ(sendsTo(c.request, kEveryStanding[i]), c.reaches[i])
          << commandName(c.request) << " at " << standingName(kEveryStanding[i]);
    }
  }
  // Only the command that sends to those WeChat may have taken warns.
  for (const JournalCommand& command : journalCommands()) {
    const bool reachesMaybeTaken =
        (command.reaches &
         (standingBit(Standing::kInFlight) | standingBit(Standing::kFailedUncertain))) != 0;
    EXPECT_EQ(command.mayPostTwice, reachesMaybeTaken) << commandName(command.request);
    EXPECT_EQ(command.mayPostTwice, command.whom.find("twice") != std::string_view::npos)
        << commandName(command.request);
  }
}

// Whatever a journal holds, the advice names every recipient a command reaches exactly once, each
// under a command that does reach it, and the choice counts for each command those it reaches.
TEST(JournalCommandsTest, AdviceAndChoiceCountTheSameRecipients) {
  // A different count at each standing, so that a standing counted twice or not at all shows.
  const JournalCounts counts{.delivered = 4,
                             .failed = 8 + 16 + 32,
                             .failedRetryable = 8,
                             .failedUncertain = 16,
                             .unknown = 2,
                             .notStarted = 1};
  for (std::size_t i = 0; i < kStandings; ++i) {
    EXPECT_EQ(countAt(counts, kEveryStanding[i]), std::size_t{1} << i)
        << standingName(kEveryStanding[i]);
  }
  std::size_t advised = 0;
  for (const AdvisedCommand& command : adviseJournal(counts)) {
    EXPECT_LE(command.recipients, recipientsLeft(command.request, counts))
        << commandName(command.request);
    advised += command.recipients;
  }
  std::size_t reachable = 0;
  for (const Standing standing : kEveryStanding) {
    bool reached = false;
    for (const JournalCommand& command : journalCommands()) {
      reached = reached || sendsTo(command.request, standing);
    }
    if (reached) reachable += countAt(counts, standing);
  }
  EXPECT_EQ(advised, reachable);
  EXPECT_EQ(recipientsLeft(JournalRequest::kResume, counts), 1u);
  EXPECT_EQ(recipientsLeft(JournalRequest::kRetryFailed, counts), 8u);
  EXPECT_EQ(recipientsLeft(JournalRequest::kResumeUnknown, counts), 1u + 2u + 16u);
  EXPECT_EQ(recipientsLeft(JournalRequest::kSend, counts), 63u);
}

}  // namespace
}  // namespace notifier
