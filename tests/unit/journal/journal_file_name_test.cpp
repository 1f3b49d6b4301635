/*
 * Checks that journalFileName and parseJournalFileName undo each other, and that a name departing
 * from the accepted shapes parses to nullopt instead of to a partly filled result.
 */
#include "notifier/journal/journal_file_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using notifier::JournalTime;

// 2026-12-16T10:00:00.000Z
const JournalTime kTen{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 10h};

TEST(JournalFileNameTest, FileNamesCarryTheSequenceAndTheStartTime) {
  const JournalTime started = kTen + 123ms;
  const std::string name = notifier::journalFileName(42, started);
  // The sequence is padded to eight digits, so 42 becomes 00000042, and the 123 ms added to kTen
  // show as the fraction .123.
  EXPECT_EQ(name, "notifier-00000042-20261216T100000.123Z.jsonl");
  EXPECT_EQ(notifier::parseJournalFileName(name),
            (notifier::JournalName{.sequence = 42, .started = started}));
  // Past eight digits the number grows; names made before sequence numbers read as 0.
  EXPECT_EQ(notifier::parseJournalFileName(notifier::journalFileName(123456789012, started)),
            (notifier::JournalName{.sequence = 123456789012, .started = started}));
  EXPECT_EQ(notifier::parseJournalFileName("notifier-20261216T100000.123Z-4242.jsonl"),
            (notifier::JournalName{.sequence = 0, .started = started}));

  // Near misses of the two accepted shapes. Month 13 is no date, twenty nines exceed 64 bits, an
  // eleven-digit suffix is refused where 4242 passes, and a written sequence of 00000000 is
  // refused because 0 is what names without a sequence read as.
  const std::string others[] = {
      "notifier-20261216T100000.123Z.jsonl",
      "notifier-20261216T100000.123Z-.jsonl",
      "notifier-20261216T100000.123Z-42.json",
      "notifier-20261216T100000Z-42.jsonl",
      "notifier-20261216T100000.123Z-4x.jsonl",
      "notifier-20261316T100000.123Z-42.jsonl",
      "Notifier-20261216T100000.123Z-42.jsonl",
      "notifier-20261216T100000.123Z-12345678901.jsonl",
      "notifier-00000000-20261216T100000.123Z.jsonl",
      "notifier--20261216T100000.123Z.jsonl",
      "notifier-0000004x-20261216T100000.123Z.jsonl",
      "notifier-+0000042-20261216T100000.123Z.jsonl",
      "notifier-99999999999999999999-20261216T100000.123Z.jsonl",
      "notifier-00000042-20261216T100000.123Z-7.jsonl",
      "notifier.lock",
  };
  for (const std::string& other : others) {
    EXPECT_EQ(notifier::parseJournalFileName(other), std::nullopt) << other;
  }
}

}  // namespace
