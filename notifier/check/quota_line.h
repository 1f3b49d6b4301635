// What WeChat's answer to the quota question tells of the run that would follow. The quota call is
// the only step of the check that shows the access token to WeChat, so its answer is also the
// check's one word on whether WeChat takes the token at all.
#pragma once

#include <cstddef>

#include "notifier/check/check_result.h"
#include "notifier/delivery/wechat_quota.h"

namespace notifier {

// The quota line for `answer` and a list of `recipients`:
// - the quota: ok when enough is left, ok with a warning naming the shortfall, FAILED when
//   nothing is left;
// - an errcode that every post would meet as well (the token refused, not valid or expired:
//   40001, 40014, 41001, 42001; the calling machine not on the account's allow list: 40164):
//   FAILED, naming its meaning and what to fix (the process that keeps the token, the allow list);
// - -1 (WeChat busy) or 45009 (the quota interface's own daily allowance used up): ok, with a
//   warning that the quota could not be read now;
// - any other errcode (48001: the account may not use the quota interface): ok, with its meaning.
// WeChat's errmsg is quoted for the failures and for codes of no known meaning; it is WeChat's
// text, never the token. Never prints.
CheckResult quotaLine(const QuotaAnswer& answer, std::size_t recipients);

}  // namespace notifier
