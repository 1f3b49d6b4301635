#include "notifier/run/run_ledger.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "notifier/base/file_io.h"
#include "notifier/run/run_lines.h"
#include "temp_dir.h"

namespace notifier {
namespace {

DeliveryFailure limitOf(std::string cause) {
  return {.cause = std::move(cause), .text = "x", .retry = Retry::kMayPass, .errcode = 45009};
}

// A run without a journal keeps the same account as one with: whom it sends to, its figures and
// its summary come from the ledger. Two causes with one failure each keep the order first met,
// and a start handed back for a limit is not sent, however often it was refused.
TEST(RunLedgerTest, ARunWithoutAJournalTakesItsFiguresFromTheLedger) {
  RunLedger ledger = RunLedger::inMemory(5);
  EXPECT_EQ(ledger.journal(), nullptr);
  EXPECT_EQ(ledger.toSend(), 5u);
  for (std::size_t position = 1; position <= 5; ++position) EXPECT_TRUE(ledger.sendsTo(position));
  EXPECT_FALSE(ledger.sendsTo(0));
  EXPECT_FALSE(ledger.sendsTo(6));

  for (std::size_t position = 1; position <= 4; ++position) {
    ASSERT_TRUE(ledger.started(position).has_value());
    EXPECT_TRUE(ledger.cleared(position)) << "no journal to wait for";
  }
  ASSERT_TRUE(ledger.finished(1, {}, 1).has_value());
  ASSERT_TRUE(ledger.finished(2, failedDelivery("token cache unreachable", "x"), 0));
  ASSERT_TRUE(ledger.finished(3, failedDelivery("errcode 40003", "x"), 1));
  ASSERT_TRUE(ledger.notSent(4, limitOf("errcode 45009")).has_value());
  ASSERT_TRUE(ledger.started(4).has_value());
  ASSERT_TRUE(ledger.notSent(4, limitOf("errcode 45009")).has_value());
  ASSERT_TRUE(ledger.noMoreStarts().has_value());
  ASSERT_TRUE(ledger.ended("ignored without a journal").has_value());
  EXPECT_EQ(ledger.nextSyncDue(), std::nullopt);

  const StandingCounts& ours = ledger.ledger().segmentCounts();
  EXPECT_EQ(ours[Standing::kDelivered], 1u);
  EXPECT_EQ(ours.failed(), 2u);
  EXPECT_EQ(ledger.ledger().standing(4), Standing::kNotStarted);
  EXPECT_EQ(ledger.untaken(), 2u) << "4, refused twice, and 5";
  EXPECT_EQ(failureSummaryText(ledger),
            "2 of 3 deliveries failed: 1 token cache unreachable, 1 errcode 40003");
  EXPECT_EQ(notSentText(limitOf("errcode 45009"), ledger).substr(0, 28),
            "2 of 5 not sent: errcode 450");
}

// Every cause keeps its own name in the summary, however many there are: a WeChat that gives each
// post an errmsg of its own makes as many causes as recipients.
TEST(RunLedgerTest, TheSummaryCountsEveryCauseBeyondThoseItNames) {
  constexpr std::size_t kRecipients = kMaxJournalCausesKept + 45;
  RunLedger ledger = RunLedger::inMemory(kRecipients);
  for (std::size_t position = 1; position <= kRecipients; ++position) {
    ASSERT_TRUE(ledger.started(position).has_value());
    ASSERT_TRUE(
        ledger.finished(position, failedDelivery("cause " + std::to_string(position), "x"), 1));
  }
  EXPECT_EQ(failureSummaryText(ledger),
            "300 of 300 deliveries failed: 1 cause 1, 1 cause 2, 1 cause 3, 1 cause 4, 1 cause 5, "
            "295 for 295 other causes");
  EXPECT_EQ(ledger.failures().byCause().size(), kRecipients);
}

// A disk that takes the journal's first records, then refuses every write.
class FillingDisk final : public JournalDevice {
 public:
  bool write(int fd, std::string_view bytes) override {
    if (full) {
      errno = ENOSPC;
      return false;
    }
    return writeAll(fd, bytes);
  }
  bool sync(int) override { return true; }
  bool full = false;
};

// With a journal, a record that could not be written is not taken: the ledger, and every figure
// from it, says what the file says.
TEST(RunLedgerTest, ARecordNotWrittenIsNotTaken) {
  TempDir dir;
  FillingDisk disk;
  auto ledger = RunLedger::start(JournalDirectory::open(dir.path("")).value(), 1,
                                 std::string(64, 'e'), 3, 1, disk);
  ASSERT_TRUE(ledger.has_value()) << ledger.error().text;
  ASSERT_NE(ledger->journal(), nullptr);
  ASSERT_TRUE(ledger->started(1).has_value());
  ASSERT_TRUE(ledger->finished(1, failedDelivery("errcode 40003", "x"), 1).has_value());
  ASSERT_TRUE(ledger->started(2).has_value());
  disk.full = true;
  const auto failed = ledger->finished(2, failedDelivery("errcode 45015", "x"), 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text.find("cannot write journal"), std::string::npos)
      << failed.error().text;
  EXPECT_EQ(ledger->ledger().standing(2), Standing::kInFlight) << "its failure was not written";
  EXPECT_EQ(ledger->failures().failed(), 1u);
  EXPECT_EQ(failureSummaryText(*ledger), "1 of 1 delivery failed: 1 errcode 40003");
  EXPECT_FALSE(ledger->started(3).has_value());
  const auto readBack = readJournal(ledger->journal()->path());
  ASSERT_TRUE(readBack.has_value()) << readBack.error().text;
  EXPECT_EQ(readBack->ledger().counts(), ledger->ledger().counts());
}

}  // namespace
}  // namespace notifier
