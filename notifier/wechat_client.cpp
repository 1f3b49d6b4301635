/*
 * Sends a text message by reading a token, posting with it and judging the answer in layers:
 * transport, HTTP status, then errcode; an expired token gets one second round with a token read
 * anew.
 */
#include "notifier/wechat_client.h"

#include <thread>
#include <utility>

#include "notifier/wechat_message.h"

namespace notifier {

WechatClient::WechatClient(std::unique_ptr<TokenSource> tokens,
                           std::unique_ptr<WechatTransport> transport, Pause pause)
    : tokens_(std::move(tokens)), transport_(std::move(transport)), pause_(std::move(pause)) {}

std::expected<void, std::string> WechatClient::sendText(std::string_view touser,
                                                        std::string_view content) {
  // Built once, before the loop: a retry posts the same body and changes only the token.
  const std::string body = buildTextMessageBody(touser, content);
  WechatAnswer answer;
  for (int attempt = 1;; ++attempt) {
    const std::expected<std::string, std::string> token = tokens_->readToken();
    if (!token) return std::unexpected(token.error());

    const std::expected<HttpAnswer, std::string> posted = transport_->post(*token, body);
    if (!posted) return std::unexpected(posted.error());
    // Checked before parsing, so the body of a 500, say, never reaches readWechatAnswer.
    if (posted->status != 200) return std::unexpected("WeChat answered " + posted->statusText);
    if (const auto read = readWechatAnswer(posted->body, answer); !read) {
      return std::unexpected(read.error());
    }
    if (answer.errcode == 0) return {};
    // The attempt test is what bounds the loop: a second expired answer falls through to the
    // errcode failure below, so at most two posts go out.
    if (answer.errcode == kErrcodeTokenExpired && attempt == 1) {
      pause_(kTokenRetryDelay);
      continue;
    }
    return std::unexpected("errcode: " + std::to_string(answer.errcode) +
                           ", errmsg: " + answer.errmsg);
  }
}

// Blocks the calling thread for at least `duration`.
void sleepFor(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace notifier
