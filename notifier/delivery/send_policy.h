// The send policy: what one customer-service text message to one follower goes through. Read the
// access token, post the message, and only when WeChat answers errcode 42001 (token expired) to the
// first post, wait, read the token again and post once more. Nothing else is ever tried again.
//
// A send is a small state machine that whoever drives it (the delivery engine) moves on with what
// the token source and the transport answered, so that many sends can be under way on one thread
// and the rule stays in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "notifier/delivery/delivery_failure.h"
#include "notifier/delivery/wechat_message.h"
#include "notifier/delivery/wechat_transport.h"

namespace notifier {

// The pause before the one retry of a send whose token WeChat found expired: the writing process
// gets time to put a fresh token into the cache.
inline constexpr std::chrono::milliseconds kTokenRetryDelay{300};

class Send {
 public:
  using Clock = std::chrono::steady_clock;

  // What the send waits for next.
  enum class Step {
    kReadToken,  // a token, for the first attempt or the retry
    kPost,       // the answer to the post of body() with token()
    kWait,       // the end of the pause before the retry, at waitUntil()
    kDone,       // nothing: result() holds the outcome
  };

  // A send of the message `body` (buildTextMessageBody) to the recipient at `position` (counted
  // from 1), about to read its first token.
  Send(std::size_t position, std::string body);
  // Overwrites the body (it names the recipient) and any token still held. A moved-from send
  // holds neither.
  ~Send();
  Send(Send&&) noexcept = default;
  Send& operator=(Send&&) noexcept = default;

  std::size_t position() const { return position_; }
  Step step() const { return step_; }
  const std::string& body() const { return body_; }
  // The token of the post under way; only in kPost.
  const std::string& token() const { return token_; }
  // When the pause before the retry ends; only in kWait.
  Clock::time_point waitUntil() const { return waitUntil_; }
  // The posts made or under way: 1 or 2.
  int attempts() const { return attempts_; }
  // The outcome; only in kDone. Fails with the token read's failure, the transport's failure,
  // "WeChat answered <code> <reason>" for an HTTP status other than 200, the JSON reader's text,
  // or "errcode: N, errmsg: M", followed for a code of meaningOfErrcode by its meaning in
  // parentheses; each with its cause ("errcode 45015 (not written within 48 hours)") and whether
  // a later run may succeed. No failure text holds the token.
  const std::expected<void, DeliveryFailure>& result() const { return result_; }

  // In kReadToken: the token read's outcome. A token moves the send to kPost; a failure ends it.
  void tokenRead(std::expected<std::string, DeliveryFailure> token);
  // In kPost: the post's outcome, at `now`. Errcode 0 ends the send; 42001 to the first post
  // moves it to kWait until now + kTokenRetryDelay; anything else ends it. One answer record
  // serves both attempts: a member that the second answer lacks keeps the first answer's value.
  void posted(std::expected<HttpAnswer, DeliveryFailure> answer, Clock::time_point now);
  // In kWait, once waitUntil() has come: back to kReadToken for the retry.
  void waited();

 private:
  void finish(std::expected<void, DeliveryFailure> result);

  std::size_t position_;
  std::string body_;
  Step step_ = Step::kReadToken;
  std::string token_;
  Clock::time_point waitUntil_{};
  int attempts_ = 0;
  WechatAnswer answer_;
  std::expected<void, DeliveryFailure> result_;
};

}  // namespace notifier
