#include "notifier/delivery/send_policy.h"

#include <utility>

#include "notifier/base/secret_memory.h"
#include "notifier/delivery/refusal_scope.h"

namespace notifier {
namespace {

// Only a refusal of the follower is final: one of the account or its token passes once the
// operator fixes it, one of the moment passes by itself, and WeChat took neither message.
bool mayPassLater(std::int64_t errcode) {
  return refusalScopeOf(errcode) != RefusalScope::kFollower;
}

// WeChat's own words, then what they mean for the operator where that is known.
std::unexpected<DeliveryFailure> errcodeFailure(const WechatAnswer& answer) {
  std::string code = std::to_string(answer.errcode);
  std::string text = "errcode: " + code + ", errmsg: " + answer.errmsg;
  std::string cause = "errcode " + code;
  if (const std::optional<ErrcodeMeaning> meaning = meaningOfErrcode(answer.errcode)) {
    text.append(" (").append(meaning->meaning).append(")");
    cause.append(" (").append(meaning->label).append(")");
  }
  std::unexpected<DeliveryFailure> failure =
      failedDelivery(std::move(cause), std::move(text),
                     mayPassLater(answer.errcode) ? Retry::kMayPass : Retry::kNever);
  failure.error().errcode = answer.errcode;
  return failure;
}

}  // namespace

Send::Send(std::size_t position, std::string body) : position_(position), body_(std::move(body)) {}

Send::~Send() {
  wipe(token_);
  wipe(body_);
}

void Send::tokenRead(std::expected<std::string, DeliveryFailure> token) {
  if (!token) {
    finish(std::unexpected(std::move(token.error())));
    return;
  }
  token_ = std::move(*token);
  ++attempts_;
  step_ = Step::kPost;
}

void Send::posted(std::expected<HttpAnswer, DeliveryFailure> answer, Clock::time_point now) {
  // The token is not kept beyond the attempt that used it.
  wipe(token_);
  if (!answer) {
    finish(std::unexpected(std::move(answer.error())));
    return;
  }
  if (answer->status != 200) {
    // A server error may come from a proxy or a server that failed after WeChat took the
    // message: nothing says the message was not taken. Any other status refuses it.
    finish(failedDelivery("WeChat answered HTTP " + std::to_string(answer->status),
                          "WeChat answered " + answer->statusText,
                          answer->status >= 500 ? Retry::kUncertain : Retry::kNever));
    return;
  }
  if (const auto read = readWechatAnswer(answer->body, answer_); !read) {
    // Not WeChat's answer: the post went out, and nothing says what became of it.
    finish(failedDelivery("WeChat's answer malformed", read.error(), Retry::kUncertain));
    return;
  }
  if (answer_.errcode == 0) {
    finish({});
    return;
  }
  if (answer_.errcode == kErrcodeTokenExpired && attempts_ == 1) {
    waitUntil_ = now + kTokenRetryDelay;
    step_ = Step::kWait;
    return;
  }
  finish(errcodeFailure(answer_));
}

void Send::waited() {
  step_ = Step::kReadToken;
}

void Send::finish(std::expected<void, DeliveryFailure> result) {
  result_ = std::move(result);
  wipe(token_);
  step_ = Step::kDone;
}

}  // namespace notifier
