/*
 * Turns one text message into a post to WeChat and WeChat's answer into success or a
 * DeliveryFailure. The body is built once, then each attempt reads a token, posts, and checks HTTP
 * status, JSON and errcode in that order. The first check that fails ends the send, except for one
 * retry on an expired token.
 */
#include "notifier/delivery/wechat_client.h"

#include <thread>
#include <utility>

#include "notifier/delivery/wechat_message.h"

namespace notifier {

WechatClient::WechatClient(std::unique_ptr<TokenSource> tokens,
                           std::unique_ptr<WechatTransport> transport, Pause pause)
    : tokens_(std::move(tokens)), transport_(std::move(transport)), pause_(std::move(pause)) {}

namespace {

// WeChat's own words, then what they mean for the operator where that is known.
std::unexpected<DeliveryFailure> errcodeFailure(const WechatAnswer& answer) {
  std::string code = std::to_string(answer.errcode);
  std::string text = "errcode: " + code + ", errmsg: " + answer.errmsg;
  // Leaves out errmsg, so failures with the same code share one cause whatever WeChat's wording.
  std::string cause = "errcode " + code;
  if (const std::optional<ErrcodeMeaning> meaning = meaningOfErrcode(answer.errcode)) {
    text += " (" + std::string(meaning->meaning) + ")";
    cause += " (" + std::string(meaning->label) + ")";
  }
  return failedDelivery(std::move(cause), std::move(text));
}

}  // namespace

std::expected<void, DeliveryFailure> WechatClient::sendText(std::string_view touser,
                                                            std::string_view content) {
  const std::string body = buildTextMessageBody(touser, content);
  WechatAnswer answer;
  // Needs no end condition: only the `continue` loops, and only when attempt is 1, so there are at
  // most two posts.
  for (int attempt = 1;; ++attempt) {
    std::expected<std::string, DeliveryFailure> token = tokens_->readToken();
    if (!token) return std::unexpected(std::move(token.error()));

    std::expected<HttpAnswer, DeliveryFailure> posted = transport_->post(*token, body);
    if (!posted) return std::unexpected(std::move(posted.error()));
    if (posted->status != 200) {
      return failedDelivery("WeChat answered HTTP " + std::to_string(posted->status),
                            "WeChat answered " + posted->statusText);
    }
    if (const auto read = readWechatAnswer(posted->body, answer); !read) {
      return failedDelivery("WeChat's answer malformed", read.error());
    }
    if (answer.errcode == 0) return {};
    // A second expired-token answer, at attempt 2, falls through and is reported as a failure.
    if (answer.errcode == kErrcodeTokenExpired && attempt == 1) {
      pause_(kTokenRetryDelay);
      continue;
    }
    return errcodeFailure(answer);
  }
}

// Fits WechatClient::Pause; a zero or negative duration does not block.
void sleepFor(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace notifier
