/*
 * Turns one answer to the quota question into one check result. An answer that holds a quota is
 * compared with the list's length; one without is sorted by its errcode, first through the
 * readings kept here, then through meaningOfErrcode. Two cases fail: an errcode that every post
 * would meet too, and a quota with nothing left. Everything else passes, with a warning where the
 * quota is short or could not be read now.
 */
#include "notifier/check/quota_line.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "notifier/delivery/wechat_message.h"

namespace notifier {
namespace {

// What stands between the check and a run that sends, by the errcode the quota call met.
enum class Verdict {
  kEveryPostRefused,  // the same answer would meet every post: the check fails
  kNotReadNow,        // the quota could not be read at this moment: a warning
};

// The views point at string literals, so a reading can be returned and copied freely. The fix may
// stay empty only beside kNotReadNow, since errcodeLine appends it to failures alone.
struct ErrcodeReading {
  Verdict verdict;
  std::string_view meaning;
  std::string_view fix;  // for kEveryPostRefused: what the operator changes
};

constexpr std::string_view kFixTokenKeeper =
    "fix the process that keeps the token in the token cache: it must renew the token before it "
    "expires and be the only process that renews it";

// An empty result means only that the code has no reading here: errcodeLine then passes the line
// with whatever meaningOfErrcode knows. Giving a code kEveryPostRefused makes the line fail, so it
// needs a fix text as well.
std::optional<ErrcodeReading> readingOf(std::int64_t errcode) {
  switch (errcode) {
    case 40001:
    case 40014:
      return ErrcodeReading{Verdict::kEveryPostRefused,
                            "the access token is not valid: WeChat does not take the token the "
                            "token cache holds, or another process renewed it since",
                            kFixTokenKeeper};
    case 41001:
      return ErrcodeReading{Verdict::kEveryPostRefused,
                            "no access token came with the call: the token cache's entry holds an "
                            "empty token",
                            kFixTokenKeeper};
    case 42001:
      return ErrcodeReading{Verdict::kEveryPostRefused,
                            "the access token has expired: it is not being renewed",
                            kFixTokenKeeper};
    case 40164:
      return ErrcodeReading{Verdict::kEveryPostRefused,
                            "this machine's address is not on the account's IP allow list",
                            "add this machine's outgoing address to the IP allow list in the "
                            "account's settings on WeChat's platform"};
    case -1:
      return ErrcodeReading{Verdict::kNotReadNow, "WeChat was busy", {}};
    // Met on the quota call itself, this code tells nothing of the messages left; quotaLine names
    // the same code for posts once the quota is used up.
    case 45009:
      return ErrcodeReading{
          Verdict::kNotReadNow, "the quota interface's own daily allowance is used up", {}};
    default:
      return std::nullopt;
  }
}

// The meaning and the quoted errmsg share one pair of brackets, joined by "; " when both are
// present; with neither, the brackets are left out.
std::string errcodeText(const QuotaAnswer& answer, std::string_view meaning, bool withErrmsg) {
  std::string text = "WeChat answered errcode " + std::to_string(answer.errcode);
  std::string inside(meaning);
  if (withErrmsg && !answer.errmsg.empty()) {
    if (!inside.empty()) inside += "; ";
    inside += "errmsg \"" + answer.errmsg + "\"";
  }
  if (!inside.empty()) text.append(" (").append(inside).append(")");
  return text;
}

CheckResult errcodeLine(const QuotaAnswer& answer) {
  if (const std::optional<ErrcodeReading> reading = readingOf(answer.errcode)) {
    if (reading->verdict == Verdict::kEveryPostRefused) {
      return checkFailed(errcodeText(answer, reading->meaning, true) +
                         ": every post would be refused the same way; " +
                         std::string(reading->fix));
    }
    return checkPassed(errcodeText(answer, reading->meaning, false) +
                       "; WARNING: the day's quota could not be read now");
  }
  // The account may not be allowed the quota interface (48001): that says nothing of the posts.
  const std::optional<ErrcodeMeaning> known = meaningOfErrcode(answer.errcode);
  return checkPassed(errcodeText(answer, known ? known->meaning : std::string_view{}, !known) +
                     ": the day's quota cannot be read for this account");
}

}  // namespace

CheckResult quotaLine(const QuotaAnswer& answer, std::size_t recipients) {
  if (!answer.quota) return errcodeLine(answer);
  const MessageQuota& quota = *answer.quota;
  std::string text = std::to_string(quota.remain) + " of " + std::to_string(quota.dailyLimit) +
                     " customer-service messages left today";
  const auto list = static_cast<std::int64_t>(recipients);
  // Tested before the list's length, so that a used-up quota fails even for an empty list.
  if (quota.remain <= 0) {
    return checkFailed(text +
                       ": every post would be refused (errcode 45009) until the quota is back");
  }
  // A shortfall only warns, because part of the list can still be served: 300 left for 500
  // recipients reads "200 short of the list's 500 recipients". Equal numbers count as enough.
  if (quota.remain < list) {
    return checkPassed(text + "; WARNING: " + std::to_string(list - quota.remain) +
                       " short of the list's " + std::to_string(list) +
                       " recipients, which would be refused");
  }
  return checkPassed(text + ", enough for the list's " + std::to_string(list) + " recipients");
}

}  // namespace notifier
