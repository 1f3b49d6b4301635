// How messages reach WeChat: posts of a request body with an access token, many under way at once
// on the caller's one thread, each answered later by WeChat's HTTP answer or a failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/delivery/delivery_failure.h"

namespace notifier {

struct HttpAnswer {
  long status = 0;
  std::string statusText;  // the status line after the protocol version: "500 Internal..."
  std::string body;        // read only when the status is 200
};

class WechatTransport {
 public:
  using Clock = std::chrono::steady_clock;
  // Names a post while it is under way; the caller's own number, below the transport's capacity.
  using PostId = std::size_t;

  // How one post ended: WeChat's HTTP answer, whatever its status, or a failure, with a text
  // naming WeChat's address but never the token or the request's query, when no answer came
  // ("WeChat unreachable", "no answer from WeChat; the message may have been delivered"...).
  struct Completion {
    PostId id;
    std::expected<HttpAnswer, DeliveryFailure> answer;
  };

  virtual ~WechatTransport() = default;

  // Starts posting `body` with `token` as post `id`, which must not be under way. The caller
  // keeps `body` unchanged until the post has completed; the token is not needed after this call.
  // Never blocks, never prints, never throws: a post that cannot start completes with a failure.
  virtual void start(PostId id, std::string_view token, std::string_view body) = 0;

  // Drives the posts under way until at least one has completed, `wakeFd` (when not -1) is
  // readable, or `deadline` comes, whichever is first, and returns the posts completed since the
  // last call, possibly none. Sleeps while nothing happens; never spins.
  virtual std::vector<Completion> wait(Clock::time_point deadline, int wakeFd) = 0;
};

}  // namespace notifier
