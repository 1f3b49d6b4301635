#include "notifier/run/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using notifier::kProgressMinRecipients;
using notifier::kProgressRedrawInterval;
using notifier::ProgressDisplay;
using notifier::progressText;
using notifier::showsProgress;

// A display on a clock that moves only when told, recording every write.
struct Fixture {
  ProgressDisplay::Clock::time_point now{};
  std::vector<std::string> writes;

  ProgressDisplay display(std::size_t total, bool enabled = true) {
    return ProgressDisplay(
        total, enabled, [this] { return now; },
        [this](std::string_view text) { writes.emplace_back(text); });
  }
};

constexpr std::string_view kClearLine = "\r\x1b[K";

TEST(ProgressTest, ShownOnlyOnATerminalAndForMoreThanAFewRecipients) {
  EXPECT_FALSE(showsProgress(kProgressMinRecipients, true));
  EXPECT_TRUE(showsProgress(kProgressMinRecipients + 1, true));
  EXPECT_FALSE(showsProgress(kProgressMinRecipients + 1, false));
  EXPECT_FALSE(showsProgress(0, true));
}

TEST(ProgressTest, TextGivesCountsRateAndTimeLeft) {
  struct Case {
    std::size_t done, failed, total;
    std::chrono::milliseconds elapsed;
    std::string want;
  };
  const Case cases[] = {
      {0, 0, 100, 0ms, "notifier: 0/100 done, 0 failed, --/s, -- left"},
      {5, 0, 100, 0ms, "notifier: 5/100 done, 0 failed, --/s, -- left"},
      {50, 2, 100, 1000ms, "notifier: 50/100 done, 2 failed, 50/s, 0:01 left"},
      {30, 0, 3630, 1000ms, "notifier: 30/3630 done, 0 failed, 30/s, 2:00 left"},
      // 0.5 a second: 99,999 left take 199,998 s.
      {1, 1, 100000, 2000ms, "notifier: 1/100000 done, 1 failed, 1/s, 55:33:18 left"},
      // A part of a second left counts as a whole one.
      {999, 0, 1000, 1000ms, "notifier: 999/1000 done, 0 failed, 999/s, 0:01 left"},
      {100, 0, 100, 4000ms, "notifier: 100/100 done, 0 failed, 25/s, 0:00 left"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progressText(c.done, c.failed, c.total, c.elapsed), c.want) << c.want;
  }
}

TEST(ProgressTest, RedrawsInPlaceAtMostTenTimesASecond) {
  Fixture f;
  ProgressDisplay display = f.display(5000);
  // One update a millisecond for two seconds.
  for (std::size_t done = 1; done <= 2000; ++done) {
    display.update(done, 0);
    f.now += 1ms;
  }
  // At 0 ms, 100 ms, ... 1900 ms.
  ASSERT_EQ(f.writes.size(), 20u);
  EXPECT_EQ(f.writes[0], "\rnotifier: 1/5000 done, 0 failed, --/s, -- left\x1b[K");
  EXPECT_EQ(f.writes[1], "\rnotifier: 101/5000 done, 0 failed, 1010/s, 0:05 left\x1b[K");
  for (const std::string& line : f.writes) {
    EXPECT_TRUE(line.starts_with('\r')) << line;
    EXPECT_TRUE(line.ends_with("\x1b[K")) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

// Once a stop has come the line says so at once, in place of a rate and a time left that no
// longer mean anything, and counts the sends still under way down as updates redraw it.
TEST(ProgressTest, AStopIsShownAtOnceWithTheSendsStillUnderWay) {
  Fixture f;
  ProgressDisplay display = f.display(1000);
  display.update(120, 3);
  f.now += 10ms;
  display.stopping(8);
  ASSERT_EQ(f.writes.size(), 2u) << "drawn at once, inside the redraw interval";
  EXPECT_EQ(f.writes[1], "\rnotifier: 120/1000 done, 3 failed, stopping: 8 under way\x1b[K");
  display.stopping(7);
  EXPECT_EQ(f.writes.size(), 2u) << "later counts wait for a redraw";
  f.now += kProgressRedrawInterval;
  display.update(121, 3);
  EXPECT_EQ(f.writes.back(), "\rnotifier: 121/1000 done, 3 failed, stopping: 7 under way\x1b[K");
}

TEST(ProgressTest, UpdatesJustInsideTheIntervalAreSkipped) {
  Fixture f;
  ProgressDisplay display = f.display(100);
  display.update(1, 0);
  f.now += kProgressRedrawInterval - 1ms;
  display.update(2, 0);
  EXPECT_EQ(f.writes.size(), 1u);
  f.now += 1ms;
  display.update(3, 0);
  ASSERT_EQ(f.writes.size(), 2u);
  EXPECT_NE(f.writes[1].find(" 3/100 "), std::string::npos) << f.writes[1];
}

TEST(ProgressTest, ClearErasesAShownLineOnceAndTheNextAllowedUpdateRedraws) {
  Fixture f;
  ProgressDisplay display = f.display(100);
  display.clear();
  EXPECT_TRUE(f.writes.empty()) << "nothing shown yet, nothing to clear";

  display.update(1, 0);
  display.clear();
  display.clear();
  ASSERT_EQ(f.writes.size(), 2u);
  EXPECT_EQ(f.writes[1], kClearLine);

  // Within the interval the line stays away; after it, it comes back, with the failure counted.
  f.now += kProgressRedrawInterval / 2;
  display.update(2, 1);
  EXPECT_EQ(f.writes.size(), 2u);
  f.now += kProgressRedrawInterval;
  display.update(3, 1);
  ASSERT_EQ(f.writes.size(), 3u);
  EXPECT_NE(f.writes[2].find("3/100 done, 1 failed"), std::string::npos) << f.writes[2];
  display.clear();
  EXPECT_EQ(f.writes.back(), kClearLine);
}

TEST(ProgressTest, DisabledDisplayWritesNothing) {
  Fixture f;
  ProgressDisplay display = f.display(1000, false);
  for (std::size_t done = 1; done <= 10; ++done) {
    display.update(done, done / 2);
    f.now += 1s;
  }
  display.clear();
  EXPECT_TRUE(f.writes.empty());
}

}  // namespace
