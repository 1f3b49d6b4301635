// Why one delivery failed, for the operator: the failure's own text, and the cause it shares with
// failures of its kind, which the run's summary counts.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace notifier {

struct DeliveryFailure {
  // Short and the same for every failure of one kind: "token cache unreachable",
  // "errcode 45015 (not written within 48 hours)".
  std::string cause;
  // The whole story of this one: "token cache 127.0.0.1:1: cannot connect: Connection refused".
  std::string text;

  bool operator==(const DeliveryFailure&) const = default;
};

// A failed delivery, as the value every step of a send returns when it fails.
inline std::unexpected<DeliveryFailure> failedDelivery(std::string cause, std::string text) {
  return std::unexpected(DeliveryFailure{.cause = std::move(cause), .text = std::move(text)});
}

}  // namespace notifier
