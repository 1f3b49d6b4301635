// Whose fault a refusal of WeChat's is, and so what it does to the recipient's standing: a
// refusal that holds for the follower alone fails that follower for good; one that holds for the
// account or its access token says nothing of the follower, who stays reachable once the operator
// has fixed what the refusal names; one that passes with time is tried again later. One table,
// over WeChat's errcodes, that the send policy and the run's lines both read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace notifier {

enum class RefusalScope {
  kFollower,  // this follower cannot get the notice (40003, 43004, 45015, 45047, any code unknown)
  kAccount,   // the account cannot send to anybody until it is fixed (45009, 48001, 40164)
  kToken,     // the access token is not usable: the process that writes it is failing (40001,
              // 40014, 41001, and 42001 after the one retry)
  kPassing,   // WeChat could not take it now (-1, 45011)
};

// The scope of WeChat's refusal `errcode` (never 0). A code this table does not know is taken as
// the follower's, as every refusal was before it was known.
RefusalScope refusalScopeOf(std::int64_t errcode);

// For a refusal of the account or its token, what the operator fixes before the followers it
// left can be sent to: "wait for the account's daily quota to renew"; nullopt for the other
// scopes.
std::optional<std::string_view> remedyOf(std::int64_t errcode);

}  // namespace notifier
