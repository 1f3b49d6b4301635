#include "notifier/net/shared_lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using notifier::SharedLookup;

// Asks until the lookup has answered, for five seconds at most.
auto answered(SharedLookup& lookup) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  auto rule = lookup.rule();
  while (!rule && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
    rule = lookup.rule();
  }
  return rule;
}

TEST(SharedLookupTest, AnAddressNeedsNoLookup) {
  EXPECT_EQ(SharedLookup::forServer({"127.0.0.1", 443}), nullptr);
  EXPECT_EQ(SharedLookup::forServer({"::1", 8443}), nullptr);
}

TEST(SharedLookupTest, ANameGivesOneRuleForEveryHandleUntilAnAddressFails) {
  const auto lookup = SharedLookup::forServer({"localhost", 8443});
  ASSERT_NE(lookup, nullptr);
  const auto first = answered(*lookup);
  ASSERT_TRUE(first.has_value()) << "no answer within 5 s";
  ASSERT_TRUE(first->has_value()) << first->error();
  // localhost as /etc/hosts names it: IPv4, and IPv6 in brackets where it is listed.
  const std::string& text = lookup->ruleText();
  EXPECT_TRUE(text.starts_with("localhost:8443:")) << text;
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
  if (text.find("::1") != std::string::npos) {
    EXPECT_NE(text.find("[::1]"), std::string::npos) << text;
  }
  EXPECT_STREQ((**first)->data, text.c_str());
  EXPECT_EQ((**first)->next, nullptr);

  // The same answer is the same list, handed out again without a lookup.
  const auto again = lookup->rule();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(again->value().get(), first->value().get());

  // After a failure the name is looked up anew; an unchanged answer keeps its list. Failures of
  // connections that raced on the same answer ask for one lookup between them.
  const std::uint64_t failedAnswer = lookup->answerNumber();
  lookup->markFailed(failedAnswer);
  lookup->markFailed(failedAnswer);
  EXPECT_EQ(lookup->answerNumber(), failedAnswer + 1);
  const auto renewed = answered(*lookup);
  ASSERT_TRUE(renewed.has_value() && renewed->has_value());
  EXPECT_EQ(renewed->value().get(), first->value().get());
  const auto unchanged = lookup->rule();
  ASSERT_TRUE(unchanged.has_value()) << "an answer known is handed out without a lookup";
}

TEST(SharedLookupTest, AnUnknownNameFailsNamingIt) {
  const auto lookup = SharedLookup::forServer({"no-such-host.invalid", 443});
  ASSERT_NE(lookup, nullptr);
  const auto rule = answered(*lookup);
  ASSERT_TRUE(rule.has_value()) << "no answer within 5 s";
  ASSERT_FALSE(rule->has_value());
  EXPECT_TRUE(rule->error().starts_with("cannot look up no-such-host.invalid: ")) << rule->error();
}

}  // namespace
