// Where each attempt to send gets its access token: read afresh every time, kept by nobody.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "notifier/delivery/delivery_failure.h"

namespace notifier {

class TokenSource {
 public:
  virtual ~TokenSource() = default;

  using Token = std::expected<std::string, DeliveryFailure>;
  using Done = std::function<void(Token)>;

  // Starts a read of the current access token. `done` is called once with it, or with a failure
  // whose text is fit for an operator and never holds a token; it is called later, from the
  // caller's event loop, never within this call. Never prints, never throws.
  virtual void readToken(Done done) = 0;
};

}  // namespace notifier
