/*
 * Runs expiredJournals once over a mixed list of journals and compares the positions it returns
 * with those marked in the table. One list serves all cases because whether a journal may go
 * depends on the others of its notice.
 */
#include "notifier/journal/journal_pruning.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using notifier::JournalAge;
using SystemClock = std::chrono::system_clock;

// Old enough is not enough: the newest journal of a notice is what every command and the
// held-back rule read, and a journal whose notice cannot be read stands for none.
TEST(JournalPruningTest, ExpiredAreThePastTheKeepingThatAreNotTheNewestOfTheirNotice) {
  const SystemClock::time_point now = SystemClock::time_point{} + std::chrono::days(1000);
  const std::chrono::days keep(30);
  const auto ago = [&](std::chrono::days days) { return now - days; };
  struct Case {
    const char* what;
    std::optional<std::string> notice;
    SystemClock::time_point lastWritten;
    bool expired;
  };
  // Order matters: the first entry of a notice counts as its newest, even when lastWritten says
  // otherwise. The first A was written 400 days ago, the next one 31, yet only the latter expires.
  const Case cases[] = {
      {"the newest of A, old", "A", ago(std::chrono::days(400)), false},
      {"the newest of B, recent", "B", ago(std::chrono::days(1)), false},
      {"an older A, old", "A", ago(std::chrono::days(31)), true},
      {"an older A, written within the keeping", "A", ago(std::chrono::days(29)), false},
      {"no readable first record, old", std::nullopt, ago(std::chrono::days(400)), false},
      {"an older B, old", "B", ago(std::chrono::days(90)), true},
      {"an older A, written just at the keeping's edge", "A", ago(keep), false},
      {"an older A, a second past the edge", "A", ago(keep) - 1s, true},
      {"the only journal of C, old", "C", ago(std::chrono::days(400)), false},
  };
  std::vector<JournalAge> ages;
  std::vector<std::size_t> want;
  for (const Case& c : cases) {
    // Taken before the push, the size is this case's own index, so want becomes 2, 5, 7.
    if (c.expired) want.push_back(ages.size());
    ages.push_back({.notice = c.notice, .lastWritten = c.lastWritten});
  }
  const std::vector<std::size_t> got = notifier::expiredJournals(ages, now, keep);
  EXPECT_EQ(got, want);
  for (const std::size_t i : got) EXPECT_TRUE(cases[i].expired) << cases[i].what;
}

}  // namespace
