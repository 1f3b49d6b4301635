/*
 * Checks the two text forms of a JournalTime, one with dashes and colons and a compact one,
 * against fixed strings in both directions, and that near misses of the first form are refused.
 */
#include "notifier/journal/journal_time.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using notifier::JournalTime;

// 2026-12-16T10:00:00.000Z
const JournalTime kTen{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 10h};

TEST(JournalTimeTest, TimesAreUtcToTheMillisecondAndNothingElseReads) {
  struct Case {
    JournalTime time;
    std::string text;
    std::string compact;
  };
  // A default JournalTime is the epoch. The last case stays on a leap day: 29 February plus 24h
  // less 1ms is 23:59:59.999 of the same day.
  const Case cases[] = {
      {JournalTime{}, "1970-01-01T00:00:00.000Z", "19700101T000000.000Z"},
      {kTen + 123ms, "2026-12-16T10:00:00.123Z", "20261216T100000.123Z"},
      {JournalTime{std::chrono::sys_days{std::chrono::year{2024} / 2 / 29}} + 24h - 1ms,
       "2024-02-29T23:59:59.999Z", "20240229T235959.999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notifier::formatJournalTime(c.time), c.text);
    EXPECT_EQ(notifier::parseJournalTime(c.text), c.time) << c.text;
    EXPECT_EQ(notifier::formatCompactJournalTime(c.time), c.compact);
    EXPECT_EQ(notifier::parseCompactJournalTime(c.compact), c.time) << c.compact;
    // Each form reads only itself.
    EXPECT_EQ(notifier::parseJournalTime(c.compact), std::nullopt) << c.compact;
    EXPECT_EQ(notifier::parseCompactJournalTime(c.text), std::nullopt) << c.text;
  }

  // The texts vary the fraction digits, the zone, the letter case, the separators and the ranges.
  // 2026 is no leap year, so its 29 February is refused, as are hour 24 and second 60.
  const std::string refused[] = {
      "2026-12-16T10:00:00Z",          "2026-12-16T10:00:00.1234Z", "2026-12-16T10:00:00.123",
      "2026-12-16T10:00:00.123+00:00", "2026-12-16 10:00:00.123Z",  "2026-12-16t10:00:00.123z",
      "2026-02-29T10:00:00.123Z",      "2026-13-01T10:00:00.123Z",  "2026-12-00T10:00:00.123Z",
      "2026-12-16T24:00:00.000Z",      "2026-12-16T10:60:00.000Z",  "2026-12-16T23:59:60.000Z",
      "2026-12-16T10:00:0x.123Z",      " 2026-12-16T10:00:00.123Z",
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(notifier::parseJournalTime(text), std::nullopt) << text;
  }
}

}  // namespace
