// Where each attempt to send gets its access token: read afresh every time, kept by nobody.
#pragma once

#include <expected>
#include <string>

#include "notifier/delivery/delivery_failure.h"

namespace notifier {

class TokenSource {
 public:
  virtual ~TokenSource() = default;

  // Returns the current access token. Fails with a text fit for an operator that never holds a
  // token. Never prints, never throws.
  virtual std::expected<std::string, DeliveryFailure> readToken() = 0;
};

}  // namespace notifier
