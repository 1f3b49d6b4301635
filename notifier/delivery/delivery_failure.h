// Why one delivery failed, for the operator: the failure's own text, the cause it shares with
// failures of its kind, which the run's summary counts, and whether trying again later may help.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace notifier {

// What a failure says about trying again.
enum class Retry {
  // WeChat took the post and refused it for this follower (an errcode such as 45015 or 40003,
  // refusal_scope.h), or refused the request itself (an HTTP status below 500): the same post
  // would be refused again.
  kNever,
  // The post never reached WeChat (the token could not be read, WeChat could not be reached
  // before any of the body went out), or WeChat said it did not take it: for now (errcode -1,
  // 45011), or until the operator fixes the account or its token (45009, 48001, 40164, 40001,
  // 40014, 41001, 42001 after the retry). A later try may pass, and cannot reach the follower
  // twice.
  kMayPass,
  // The post went out whole and no answer said what became of it (the connection ended, the
  // answer did not come in time or was not WeChat's, HTTP 5xx from a server or a proxy in front
  // of it): WeChat may have taken it, so a second post may reach the follower twice.
  kUncertain,
};

// The causes of a post that found no connection to WeChat: no address or no TCP connection, no
// TLS connection, a certificate not trusted.
inline constexpr std::string_view kCauseWechatUnreachable = "WeChat unreachable";
inline constexpr std::string_view kCauseNoTlsToWechat = "no TLS connection to WeChat";
inline constexpr std::string_view kCauseWechatCertificate = "WeChat's certificate not trusted";

struct DeliveryFailure {
  // Short and the same for every failure of one kind: "token cache unreachable",
  // "errcode 45015 (not written within 48 hours)".
  std::string cause;
  // The whole story of this one: "token cache 127.0.0.1:1: cannot connect: Connection refused".
  std::string text;
  Retry retry = Retry::kNever;
  // WeChat's errcode, when the failure is one.
  std::optional<std::int64_t> errcode;

  bool operator==(const DeliveryFailure&) const = default;
};

// A failed delivery, as the value every step of a send returns when it fails.
inline std::unexpected<DeliveryFailure> failedDelivery(std::string cause, std::string text,
                                                       Retry retry = Retry::kNever) {
  return std::unexpected(DeliveryFailure{
      .cause = std::move(cause), .text = std::move(text), .retry = retry, .errcode = std::nullopt});
}

}  // namespace notifier
