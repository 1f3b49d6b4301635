#include "notifier/run/run_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using notifier::JournalRequest;
using notifier::Retry;
using notifier::RunJournal;

const std::string kIdentity(64, 'e');

notifier::JournalDirectory directoryOf(const TempDir& dir) {
  return notifier::JournalDirectory::open(dir.path("")).value();
}

std::string fileNameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// A journal of seven, after a run killed in the middle: 1 delivered, 2 failed for good, 3 failed
// but may pass, 4 started with no outcome, 5 posted with no answer, 6 and 7 never started.
std::string writeKilledRun(const TempDir& dir) {
  auto journal = RunJournal::start(directoryOf(dir), 1, kIdentity, 7, 2);
  EXPECT_TRUE(journal.has_value()) << journal.error().text;
  for (std::size_t position = 1; position <= 5; ++position) {
    EXPECT_TRUE(journal->started(position).has_value());
  }
  EXPECT_TRUE(journal->finished(1, {}, 1).has_value());
  EXPECT_TRUE(journal->finished(2, notifier::failedDelivery("errcode 45015", "x"), 1));
  EXPECT_TRUE(journal->finished(
      3, notifier::failedDelivery("token cache unreachable", "x", Retry::kMayPass), 0));
  EXPECT_TRUE(journal->finished(
      5, notifier::failedDelivery("no answer from WeChat", "x", Retry::kUncertain), 1));
  return journal->path();
}

std::vector<std::size_t> sentTo(const RunJournal& journal) {
  std::vector<std::size_t> positions;
  for (std::size_t position = 0; position <= 8; ++position) {
    if (journal.sendsTo(position)) positions.push_back(position);
  }
  return positions;
}

TEST(RunJournalTest, EachRequestSendsToWhomTheJournalLeavesToIt) {
  struct Case {
    JournalRequest request;
    std::vector<std::size_t> sendsTo;
  };
  const Case cases[] = {
      {JournalRequest::kResume, {6, 7}},
      {JournalRequest::kResumeUnknown, {4, 5, 6, 7}},
      {JournalRequest::kRetryFailed, {3}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = writeKilledRun(dir);
    const auto contents = notifier::readJournal(path);
    ASSERT_TRUE(contents.has_value()) << contents.error().text;
    const auto journal =
        RunJournal::resume(directoryOf(dir), fileNameOf(path), *contents, c.request, 2);
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    EXPECT_EQ(sentTo(*journal), c.sendsTo);
    EXPECT_EQ(journal->toSend(), c.sendsTo.size());
    EXPECT_EQ(journal->ledger().segmentCounts().total(), 0u) << "nothing taken yet";
  }
}

TEST(RunJournalTest, TheLedgerTakesEachRecordWrittenAndAgreesWithTheFileReadBack) {
  using notifier::Standing;
  TempDir dir;
  const std::string path = writeKilledRun(dir);
  notifier::StandingCounts inRun;
  {
    const auto contents = notifier::readJournal(path);
    ASSERT_TRUE(contents.has_value()) << contents.error().text;
    auto journal = RunJournal::resume(directoryOf(dir), fileNameOf(path), *contents,
                                      JournalRequest::kResumeUnknown, 2);
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    ASSERT_TRUE(journal->started(4).has_value());
    ASSERT_TRUE(journal->started(6).has_value());
    ASSERT_TRUE(journal->started(7).has_value());
    EXPECT_EQ(journal->ledger().standing(6), Standing::kInFlight);
    ASSERT_TRUE(journal->finished(4, {}, 1).has_value());
    // Refused for a limit: handed back, not this run's.
    ASSERT_TRUE(
        journal->notSent(7, notifier::failedDelivery("errcode 45009", "x").error()).has_value());
    EXPECT_EQ(journal->ledger().standing(7), Standing::kNotStarted);
    EXPECT_EQ(journal->ledger().segmentCounts().total(), 2u) << "4 and 6";
    EXPECT_EQ(journal->ledger().segmentCounts()[Standing::kDelivered], 1u);
    ASSERT_TRUE(journal->stopped("SIGTERM").has_value());
    inRun = journal->ledger().counts();
  }
  const auto after = notifier::readJournal(path);
  ASSERT_TRUE(after.has_value()) << after.error().text;
  EXPECT_EQ(after->segments(), 2u);
  EXPECT_EQ(after->lastStop()->started, 6u);
  EXPECT_EQ(after->ledger().counts(), inRun);
  EXPECT_EQ(after->ledger().segmentCounts().total(), 2u);
  EXPECT_EQ(after->counts(), (notifier::JournalCounts{.delivered = 2,
                                                      .failed = 3,
                                                      .failedRetryable = 1,
                                                      .failedUncertain = 1,
                                                      .unknown = 1,
                                                      .notStarted = 1}));
}

}  // namespace
