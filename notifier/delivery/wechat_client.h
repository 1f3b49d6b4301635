// WeChat delivery: the process-wide client that sends one customer-service text message to one
// follower, reading the access token afresh for every attempt. It holds the send policy only; the
// token comes from a TokenSource and the post goes through a WechatTransport.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/delivery/token_source.h"
#include "notifier/delivery/wechat_transport.h"

namespace notifier {

// The pause before the one retry of a send whose token WeChat found expired: the writing process
// gets time to put a fresh token into the cache.
inline constexpr std::chrono::milliseconds kTokenRetryDelay{300};

class WechatClient {
 public:
  // Blocks the calling thread for the given time.
  using Pause = std::function<void(std::chrono::milliseconds)>;

  // The client over `tokens` and `transport`, which it owns. `pause` serves the wait before the
  // retry. Opens nothing, prints nothing.
  WechatClient(std::unique_ptr<TokenSource> tokens, std::unique_ptr<WechatTransport> transport,
               Pause pause);

  // Sends `content` to the follower `touser`: reads the token, posts the message and, only when
  // WeChat answers errcode 42001 (token expired) to the first post, pauses kTokenRetryDelay,
  // reads the token again and posts once more. One answer record serves both attempts: a member
  // that the second answer lacks keeps the first answer's value. Returns when the message is
  // done. Fails with the token read's failure, the transport's failure, "WeChat answered <code>
  // <reason>" for an HTTP status other than 200 (the body unread), the JSON reader's text, or
  // "errcode: N, errmsg: M", followed for a code of meaningOfErrcode by its meaning in
  // parentheses; each with its cause ("errcode 45015 (not written within 48 hours)"). No failure
  // text holds the token. Never prints, never throws.
  std::expected<void, DeliveryFailure> sendText(std::string_view touser, std::string_view content);

 private:
  std::unique_ptr<TokenSource> tokens_;
  std::unique_ptr<WechatTransport> transport_;
  Pause pause_;
};

// Pauses the calling thread: the pause of a real run.
void sleepFor(std::chrono::milliseconds duration);

}  // namespace notifier
