// How messages reach WeChat: posts of a request body with an access token, many under way at once
// on the caller's one thread and its event loop, each answered later by WeChat's HTTP answer or a
// failure.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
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
  // Names a post while it is under way; the caller's own number, below the transport's capacity.
  using PostId = std::size_t;
  // How one post ended: WeChat's HTTP answer, whatever its status, or a failure, with a text
  // naming WeChat's address but never the token or the request's query, when no answer came
  // ("WeChat unreachable", "no answer from WeChat; the message may have been delivered"...).
  using Answer = std::expected<HttpAnswer, DeliveryFailure>;
  using Done = std::function<void(Answer)>;

  virtual ~WechatTransport() = default;

  // Starts posting `body` with `token` as post `id`, which must not be under way. `done` is called
  // once with how the post ended, later, from the caller's event loop, never within this call.
  // The caller keeps `body` unchanged until then; the token is not needed after this call. Never
  // blocks, never prints, never throws: a post that cannot start ends with a failure.
  virtual void start(PostId id, std::string_view token, std::string_view body, Done done) = 0;

  // How far post `id` has come, asked before a stop at once gives it up.
  enum class Progress {
    kUnsent,    // no byte of its body went out (waiting for the name, a connection, a turn)
    kBodyOut,   // some of its body went out and no answer is in: WeChat may have taken it
    kAnswered,  // it has ended, and how is on its way to its `done`
  };
  // A transport that cannot tell says kBodyOut, which never lets a post that may have reached
  // WeChat pass for one that did not. An id not under way is kAnswered. Never blocks.
  virtual Progress progress(PostId /*id*/) const { return Progress::kBodyOut; }

  // Gives post `id` up at once, wherever it stands (its request may have gone out: what became
  // of it is unknown), and drops its connection; its `done` is never called. Nothing happens for
  // an id not under way. Never blocks, never prints, never throws.
  virtual void cancel(PostId id) = 0;
};

}  // namespace notifier
