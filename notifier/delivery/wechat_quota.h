// How much of the day's quota of the customer-service message interface the account has left, as
// WeChat's quota interface tells it: what notifier --check shows before a run sends.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "notifier/delivery/wechat_route.h"

namespace notifier {

struct MessageQuota {
  std::int64_t dailyLimit = 0;
  std::int64_t used = 0;
  std::int64_t remain = 0;
};

// WeChat's answer: the quota, or the errcode (and errmsg) it answered instead, as when the
// account may not use the quota interface.
struct QuotaAnswer {
  std::optional<MessageQuota> quota;
  std::int64_t errcode = 0;
  std::string errmsg;
};

// Asks WeChat at `apiBase`, through `route` and with `token`, for the day's quota of
// /cgi-bin/message/custom/send: one POST of {"cgi_path":"/cgi-bin/message/custom/send"} to
// /cgi-bin/openapi/quota/get, within the limits of a post. This call counts against the quota
// interface's own small daily limit: ask once. libcurl must have been initialised. Fails with a
// text that never holds the token: no answer, an HTTP status other than 200, or an answer not of
// the form {"errcode":0,"quota":{"daily_limit":N,"used":N,"remain":N}} nor an errcode. Never
// prints.
std::expected<QuotaAnswer, std::string> queryMessageQuota(const std::string& apiBase,
                                                          const HttpsRoute& route,
                                                          std::string_view token);

// The answer's body read: exposed for tests. Fails with a text naming the fault, never quoting
// the body.
std::expected<QuotaAnswer, std::string> readQuotaAnswer(std::string_view body);

}  // namespace notifier
