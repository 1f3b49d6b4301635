/*
 * Sorts WeChat's errcodes by whom a refusal concerns, through one constant table and one lookup
 * that both public functions share.
 */
#include "notifier/delivery/refusal_scope.h"

#include <array>

namespace notifier {
namespace {

struct Refusal {
  std::int64_t errcode;
  RefusalScope scope;
  std::string_view remedy;  // for kAccount and kToken only
};

constexpr std::string_view kFixTokenWriter =
    "fix the process that writes the token cache, and see that no other process renews the "
    "account's token";

// Codes must stay unique, since the lookup stops at the first match. The size is fixed: a row
// beyond 13 fails to compile until it is raised.
constexpr std::array<Refusal, 13> kRefusals = {{
    {-1, RefusalScope::kPassing, {}},
    {45011, RefusalScope::kPassing, {}},
    {40003, RefusalScope::kFollower, {}},
    {43004, RefusalScope::kFollower, {}},
    {45015, RefusalScope::kFollower, {}},
    {45047, RefusalScope::kFollower, {}},
    {45009, RefusalScope::kAccount, "wait for the account's daily quota to renew"},
    {48001, RefusalScope::kAccount,
     "give the account the permission for the customer-service message interface"},
    {40164, RefusalScope::kAccount, "add this machine's address to the account's IP allow list"},
    {40001, RefusalScope::kToken, kFixTokenWriter},
    {40014, RefusalScope::kToken, kFixTokenWriter},
    {41001, RefusalScope::kToken,
     "fix the process that writes the token cache: no token reached WeChat"},
    {42001, RefusalScope::kToken,
     "fix the process that writes the token cache: it does not renew the token in time"},
}};

const Refusal* find(std::int64_t errcode) {
  for (const Refusal& refusal : kRefusals) {
    if (refusal.errcode == errcode) return &refusal;
  }
  return nullptr;
}

}  // namespace

RefusalScope refusalScopeOf(std::int64_t errcode) {
  const Refusal* refusal = find(errcode);
  // An unlisted code counts as the follower's, so send_policy.cpp marks its failure Retry::kNever;
  // listing it under another scope turns that into kMayPass.
  return refusal == nullptr ? RefusalScope::kFollower : refusal->scope;
}

std::optional<std::string_view> remedyOf(std::int64_t errcode) {
  const Refusal* refusal = find(errcode);
  // 45015 has a row but an empty remedy, so it gives nullopt just as an unlisted code does.
  if (refusal == nullptr || refusal->remedy.empty()) return std::nullopt;
  // The view points into a string literal, so it never dangles.
  return refusal->remedy;
}

}  // namespace notifier
