#include "notifier/delivery/refusal_scope.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "notifier/delivery/limit_policy.h"

namespace notifier {
namespace {

// Every refusal an operator meets, by whose fault it is: only the follower's is final, and each
// of the account's or its token's names what to fix; the limit policy reads the same table.
TEST(RefusalScopeTest, JudgesEachRefusalByWhoseFaultItIs) {
  struct Case {
    std::int64_t errcode;
    RefusalScope scope;
    std::string remedyHas;  // empty: no remedy
  };
  const Case cases[] = {
      {-1, RefusalScope::kPassing, ""},
      {45011, RefusalScope::kPassing, ""},
      {40003, RefusalScope::kFollower, ""},
      {43004, RefusalScope::kFollower, ""},
      {45015, RefusalScope::kFollower, ""},
      {45047, RefusalScope::kFollower, ""},
      {47001, RefusalScope::kFollower, ""},  // unknown: as before it was known
      {45009, RefusalScope::kAccount, "daily quota"},
      {48001, RefusalScope::kAccount, "permission"},
      {40164, RefusalScope::kAccount, "allow list"},
      {40001, RefusalScope::kToken, "writes the token cache"},
      {40014, RefusalScope::kToken, "writes the token cache"},
      {41001, RefusalScope::kToken, "writes the token cache"},
      {42001, RefusalScope::kToken, "renew"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusalScopeOf(c.errcode), c.scope) << c.errcode;
    const std::optional<std::string_view> remedy = remedyOf(c.errcode);
    if (c.remedyHas.empty()) {
      EXPECT_FALSE(remedy.has_value()) << c.errcode;
    } else {
      ASSERT_TRUE(remedy.has_value()) << c.errcode;
      EXPECT_NE(remedy->find(c.remedyHas), std::string_view::npos) << c.errcode << ": " << *remedy;
    }
    EXPECT_EQ(refusedForNow(c.errcode), c.scope == RefusalScope::kPassing) << c.errcode;
    EXPECT_EQ(refusedForEveryone(c.errcode), c.scope == RefusalScope::kAccount) << c.errcode;
  }
}

}  // namespace
}  // namespace notifier
