#include "notifier/run/failure_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using notifier::FailureLines;
using notifier::kFailureLinesPerCause;

// Each cause has its own allowance of lines, whatever the others use, in whatever order the
// failures come; what passes it is summed, largest first.
TEST(FailureLinesTest, EachCauseGetsItsFirstLinesAndTheRestAreSummedLargestFirst) {
  FailureLines lines;
  std::size_t printedUnreachable = 0;
  std::size_t printedForGood = 0;
  std::size_t printedToken = 0;
  // Interleaved: 500 unreachable, 30 errcode 40003, 5 token cache failures, 30 busy.
  for (std::size_t i = 0; i < 500; ++i) {
    printedUnreachable += lines.note("WeChat unreachable") ? 1 : 0;
    if (i < 30) printedForGood += lines.note("errcode 40003") ? 1 : 0;
    if (i < 5) printedToken += lines.note("token cache unreachable") ? 1 : 0;
    if (i < 30) static_cast<void>(lines.note("errcode -1 (WeChat busy)"));
  }
  EXPECT_EQ(printedUnreachable, kFailureLinesPerCause);
  EXPECT_EQ(printedForGood, kFailureLinesPerCause);
  EXPECT_EQ(printedToken, 5u);
  const std::vector<std::string> want = {
      "480 more recipients: not delivered: WeChat unreachable",
      "10 more recipients: not delivered: errcode 40003",
      "10 more recipients: not delivered: errcode -1 (WeChat busy)",
  };
  EXPECT_EQ(lines.unlisted(), want);
}

// A WeChat that gives each post its own errcode: as many causes as recipients, and still a
// bounded number of lines, each recipient counted once.
TEST(FailureLinesTest, LinesAreBoundedInAllWhateverTheNumberOfCauses) {
  FailureLines lines;
  std::size_t printed = 0;
  for (std::size_t i = 0; i < 500; ++i) {
    printed += lines.note("errcode " + std::to_string(100000 + i)) ? 1 : 0;
  }
  EXPECT_EQ(printed, notifier::kFailureLinesInAll);
  const std::vector<std::string> unlisted = lines.unlisted();
  ASSERT_EQ(unlisted.size(), notifier::kUnlistedCauseLines + 1);
  // Those past the lines in all, in the order first met, one a cause.
  EXPECT_EQ(unlisted.front(), "1 more recipient: not delivered: errcode 100100");
  EXPECT_EQ(unlisted.back(), "380 more recipients: not delivered, for 380 other causes");
}

TEST(FailureLinesTest, NothingIsSummedWhileEveryFailureHadItsLine) {
  FailureLines lines;
  EXPECT_TRUE(lines.unlisted().empty());
  for (std::size_t i = 0; i < kFailureLinesPerCause; ++i) EXPECT_TRUE(lines.note("a"));
  EXPECT_TRUE(lines.unlisted().empty());
  EXPECT_FALSE(lines.note("a"));
  EXPECT_EQ(lines.unlisted(), std::vector<std::string>{"1 more recipient: not delivered: a"});
}

}  // namespace
