/*
 * Checks the one-line summary of failed deliveries: causes are added one by one, then text() sets
 * them against the total of all deliveries, which the summary does not count itself.
 */
#include "notifier/run/failure_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FailureSummaryTest, CountsCausesLargestFirst) {
  struct Case {
    std::string name;
    std::vector<std::string> causes;  // one per failed delivery, in the run's order
    std::size_t total;
    std::string text;
  };
  const std::string k45015 = "errcode 45015 (not written within 48 hours)";
  // In the last case g, a, b, c and d take the five places with 3 + 2 + 1 + 1 + 1 = 8 failures; e
  // and f, one each, become "2 for 2 other causes", which makes up the 10.
  const Case cases[] = {
      {"one of one",
       {"token cache unreachable"},
       1,
       "1 of 1 delivery failed: 1 token cache unreachable"},
      {"largest first, whatever came first",
       {"token cache unreachable", k45015, k45015, k45015},
       100000,
       "4 of 100000 deliveries failed: 3 " + k45015 + ", 1 token cache unreachable"},
      {"ties in the order first met",
       {"b", "a", "a", "b", "c"},
       9,
       "5 of 9 deliveries failed: 2 b, 2 a, 1 c"},
      {"past five causes, the rest together",
       {"a", "a", "b", "c", "d", "e", "f", "g", "g", "g"},
       10,
       "10 of 10 deliveries failed: 3 g, 2 a, 1 b, 1 c, 1 d, 2 for 2 other causes"},
  };
  for (const Case& c : cases) {
    notifier::FailureSummary summary;
    for (const std::string& cause : c.causes) summary.add(cause);
    EXPECT_EQ(summary.failed(), c.causes.size()) << c.name;
    EXPECT_EQ(summary.text(c.total), c.text) << c.name;
  }
}

}  // namespace
