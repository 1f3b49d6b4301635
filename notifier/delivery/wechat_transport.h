// How a message reaches WeChat: one POST of a request body with one access token, and WeChat's
// HTTP answer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "notifier/delivery/delivery_failure.h"

namespace notifier {

struct HttpAnswer {
  long status = 0;
  std::string statusText;  // the status line after the protocol version: "500 Internal..."
  std::string body;        // read only when the status is 200
};

class WechatTransport {
 public:
  virtual ~WechatTransport() = default;

  // Posts `body` to WeChat's send interface with `token`. Returns the HTTP answer, whatever its
  // status. Fails, with a text naming WeChat's address but never the token or the request's
  // query, when no answer comes ("WeChat unreachable", "no answer from WeChat"...). Never
  // prints, never throws.
  virtual std::expected<HttpAnswer, DeliveryFailure> post(std::string_view token,
                                                          std::string_view body) = 0;
};

}  // namespace notifier
