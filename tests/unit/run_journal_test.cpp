/*
 * Checks whom each command sends to after a run that was cut off, and when a journal can be
 * resumed at all. One helper writes the journal of such a run to a temporary directory; each test
 * then reopens it with another command and reads the positions left to send. The journal is found
 * again by its identity, so the same identity must be passed to every open that should find it.
 */
#include "notifier/run_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using notifier::Command;
using notifier::JournalOpenFailure;
using notifier::RunJournal;

const std::string kIdentity(64, 'e');

// Recipients of a journal of six, after a run killed in the middle: 1 delivered, 2 failed for
// good, 3 failed but may pass, 4 started with no outcome, 5 and 6 never started.
void writeKilledRun(const TempDir& dir) {
  // Goes out of scope without a call to ended, which is what makes the file look like that of a
  // killed run. Position 4 is started below but never finished.
  auto journal = RunJournal::open(dir.path(""), Command::kRun, kIdentity, 6, 2);
  ASSERT_TRUE(journal.has_value()) << journal.error().text;
  for (std::size_t position = 1; position <= 4; ++position) {
    ASSERT_TRUE(journal->started(position).has_value());
  }
  ASSERT_TRUE(journal->finished(1, {}, 1).has_value());
  ASSERT_TRUE(journal->finished(2, notifier::failedDelivery("errcode 45015", "x"), 1));
  ASSERT_TRUE(journal->finished(
      3, notifier::failedDelivery("WeChat unreachable", "x", notifier::Retry::kMayPass), 1));
}

std::vector<std::size_t> sentTo(const RunJournal& journal) {
  std::vector<std::size_t> positions;
  for (std::size_t position = 1; position <= 6; ++position) {
    if (journal.sendsTo(position)) positions.push_back(position);
  }
  return positions;
}

TEST(RunJournalTest, EachCommandSendsToWhomTheJournalLeavesToIt) {
  struct Case {
    Command command;
    std::vector<std::size_t> sendsTo;
  };
  const Case cases[] = {
      {Command::kResume, {5, 6}},
      {Command::kResumeUnknown, {4, 5, 6}},
      {Command::kRetryFailed, {3}},
  };
  for (const Case& c : cases) {
    // A new directory for each command, since opening for one could change what the next one
    // finds.
    TempDir dir;
    writeKilledRun(dir);
    const auto journal = RunJournal::open(dir.path(""), c.command, kIdentity, 6, 2);
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    EXPECT_EQ(sentTo(*journal), c.sendsTo);
    EXPECT_EQ(journal->toSend(), c.sendsTo.size());
    EXPECT_EQ(journal->startedBefore(), 4u);
    // The unknown list is compared only for the two resuming commands.
    if (c.command != Command::kRetryFailed) {
      EXPECT_EQ(journal->unknown(), std::vector<std::size_t>{4});
    }
  }
}

TEST(RunJournalTest, OnlyAJournalOfThisRunThatDidNotEndIsResumed) {
  TempDir dir;
  writeKilledRun(dir);
  // Another identity is reported as no journal, not as a mismatch.
  const auto other = RunJournal::open(dir.path(""), Command::kResume, std::string(64, 'f'), 6, 2);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, JournalOpenFailure::Kind::kNoJournal);

  // A resume that runs to its end leaves nothing to resume, but the unknown recipient.
  {
    // The braces close this journal before the next open.
    auto resumed = RunJournal::open(dir.path(""), Command::kResume, kIdentity, 6, 2);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().text;
    ASSERT_TRUE(resumed->ended(0, 0, "").has_value());
  }
  const auto again = RunJournal::open(dir.path(""), Command::kResume, kIdentity, 6, 2);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, JournalOpenFailure::Kind::kNoJournal);
  const auto unknown = RunJournal::open(dir.path(""), Command::kResumeUnknown, kIdentity, 6, 2);
  ASSERT_TRUE(unknown.has_value()) << unknown.error().text;
  // The resume ended without starting 5 and 6, so they are still open beside the unknown 4.
  EXPECT_EQ(sentTo(*unknown), (std::vector<std::size_t>{4, 5, 6}));
}

}  // namespace
