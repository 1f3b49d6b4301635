#include "notifier/journal/journal_ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using notifier::JournalLedger;
using notifier::LedgerEvent;
using notifier::Standing;

constexpr Standing kAll[] = {Standing::kNotStarted,      Standing::kInFlight,
                             Standing::kDelivered,       Standing::kFailedRetryable,
                             Standing::kFailedUncertain, Standing::kFailedForGood};

// Every event from every standing: a start goes in flight, an outcome stands whatever came
// before, and a start handed back restores the standing from before it, but never undoes an
// outcome.
TEST(JournalLedgerTest, TransitionTable) {
  for (const Standing current : kAll) {
    for (const Standing before : kAll) {
      const std::string which = std::string(notifier::standingName(current)) + " (before start " +
                                std::string(notifier::standingName(before)) + ")";
      EXPECT_EQ(nextStanding(current, before, LedgerEvent::kStarted), Standing::kInFlight) << which;
      EXPECT_EQ(nextStanding(current, before, LedgerEvent::kDelivered), Standing::kDelivered)
          << which;
      EXPECT_EQ(nextStanding(current, before, LedgerEvent::kFailedRetryable),
                Standing::kFailedRetryable)
          << which;
      EXPECT_EQ(nextStanding(current, before, LedgerEvent::kFailedUncertain),
                Standing::kFailedUncertain)
          << which;
      EXPECT_EQ(nextStanding(current, before, LedgerEvent::kFailedForGood),
                Standing::kFailedForGood)
          << which;
      EXPECT_EQ(nextStanding(current, before, LedgerEvent::kNotSent),
                current == Standing::kInFlight ? before : current)
          << which;
    }
  }
}

notifier::StartedRecord started(std::size_t p) {
  return {.recipient = p, .time = {}};
}
notifier::NotSentRecord notSent(std::size_t p, std::string cause = "errcode 45009") {
  return {.recipient = p, .cause = std::move(cause), .time = {}};
}
notifier::FailedRecord failed(std::size_t p, bool retryable, bool uncertain, std::string cause) {
  return {.recipient = p,
          .attempts = 1,
          .cause = std::move(cause),
          .errcode = std::nullopt,
          .retryable = retryable,
          .uncertain = uncertain,
          .time = {}};
}
notifier::RunRecord run() {
  notifier::RunRecord record;
  record.identity = std::string(64, 'a');
  record.recipients = 4;
  return record;
}

void apply(JournalLedger& ledger, const std::vector<notifier::JournalRecord>& records) {
  for (const auto& record : records) ASSERT_TRUE(ledger.apply(record).has_value());
}

// The standings a refusal for a limit must keep: a retried failure refused by the daily quota is
// still a failure that may pass (with the refusal as its cause), an unknown sent again and
// refused is still unknown, and one never started stays so; none of them is the segment's.
TEST(JournalLedgerTest, AStartHandedBackLeavesEachRecipientWhereItStood) {
  JournalLedger ledger(4);
  apply(ledger, {run(), started(1), started(2), started(3), failed(1, true, false, "busy"),
                 notifier::DeliveredRecord{.recipient = 3, .attempts = 1, .time = {}}});
  apply(ledger, {run(), started(1), started(2), started(4), notSent(1), notSent(2), notSent(4)});
  EXPECT_EQ(ledger.standing(1), Standing::kFailedRetryable);
  EXPECT_EQ(ledger.cause(1), "errcode 45009");
  EXPECT_EQ(ledger.standing(2), Standing::kInFlight);
  EXPECT_EQ(ledger.standing(4), Standing::kNotStarted);
  EXPECT_EQ(ledger.segmentCounts().total(), 0u);
  EXPECT_EQ(ledger.counts()[Standing::kNotStarted], 1u);
  EXPECT_EQ(ledger.counts()[Standing::kInFlight], 1u);
  EXPECT_EQ(ledger.counts()[Standing::kDelivered], 1u);
  EXPECT_EQ(ledger.counts().total(), 4u);

  // A stop at once that gave a retry up before its post went out says nothing of the failure:
  // it keeps its own cause.
  apply(ledger, {run(), started(1), notSent(1, std::string(notifier::kStoppedBeforePostCause))});
  EXPECT_EQ(ledger.standing(1), Standing::kFailedRetryable);
  EXPECT_EQ(ledger.cause(1), "errcode 45009");
  EXPECT_EQ(ledger.segmentCounts().total(), 0u);
}

// A recipient refused twice and then delivered is one recipient of the segment, delivered; a run
// record begins a new segment with nobody taken.
TEST(JournalLedgerTest, TheSegmentCountsEachRecipientOnceWhereItStandsNow) {
  JournalLedger ledger(4);
  apply(ledger, {run(), started(1), notSent(1, "errcode 45011"), started(1),
                 notSent(1, "errcode 45011"), started(1), started(2),
                 notifier::DeliveredRecord{.recipient = 1, .attempts = 1, .time = {}},
                 failed(2, false, true, "no answer")});
  EXPECT_EQ(ledger.segmentCounts().total(), 2u);
  EXPECT_EQ(ledger.segmentCounts()[Standing::kDelivered], 1u);
  EXPECT_EQ(ledger.segmentCounts()[Standing::kFailedUncertain], 1u);
  EXPECT_EQ(ledger.segmentFailedByCause(), (std::map<std::string, std::size_t>{{"no answer", 1}}));
  apply(ledger, {run(), started(2)});
  EXPECT_EQ(ledger.segmentCounts().total(), 1u);
  EXPECT_EQ(ledger.segmentCounts()[Standing::kInFlight], 1u);
  EXPECT_TRUE(ledger.segmentFailedByCause().empty());
  EXPECT_EQ(ledger.failedByCause().size(), 0u) << "2 is in flight again";
}

TEST(JournalLedgerTest, RefusesAPositionOutsideTheList) {
  JournalLedger ledger(4);
  for (const std::size_t position : {std::size_t{0}, std::size_t{5}}) {
    const auto applied = ledger.apply(started(position));
    ASSERT_FALSE(applied.has_value()) << position;
    EXPECT_NE(applied.error().find("above the run's 4 recipients"), std::string::npos);
  }
  EXPECT_EQ(ledger.counts()[Standing::kNotStarted], 4u);
}

}  // namespace
