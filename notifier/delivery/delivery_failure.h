// Why one delivery failed, for the operator: the failure's own text, the cause it shares with
// failures of its kind, which the run's summary counts, and whether trying again later may help.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace notifier {

// Whether a later try may succeed where this one failed: the token cache or WeChat could not be
// reached or did not answer in time, WeChat's servers failed (HTTP 5xx, errcode -1) or throttled
// (45011), or a fresh token was not yet in the cache (42001 after the retry). Everything else is
// refused for good until the operator changes something.
enum class Retry { kNever, kMayPass };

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
