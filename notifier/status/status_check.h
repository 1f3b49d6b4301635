// The status check: one HTTP GET that asks the operator API server whether the service is up,
// carrying the first enciphered identifier of the recipient list.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "notifier/net/curl_support.h"
#include "notifier/net/host_and_port.h"

namespace notifier {

// Limit for looking up the server's name and connecting to it, together, for every connection
// the check opens (redirects included).
inline constexpr std::chrono::seconds timeout{5};
// Limit for the status line and headers to arrive once the connection is made; without it a
// server that accepts and then says nothing would hold the run forever.
inline constexpr std::chrono::seconds kStatusHeadersTimeout{30};
// At most this many requests in one check, the first included.
inline constexpr int kMaxStatusRequests = 10;

// The answer of the status check. Its body is never read: the check is decided by the status
// line alone, and the connection is given up as soon as the headers are in.
struct StatusAnswer {
  long statusCode = 0;
  // The redirects followed on the way, and where the last request went: scheme, host, port and
  // path, without user information or query (which holds the identifier), for an operator to
  // see that the answer came from elsewhere; empty when no redirect was followed.
  int redirects = 0;
  std::string endedAt{};
};

// GETs http://<server>/user/update/?oid=<firstOid> (the identifier as it stands when it is plain
// hexadecimal text, otherwise percent-encoded) with no proxy, following 301, 302, 303 and 307 by
// itself, up to kMaxStatusRequests requests (the last redirect answer is then the answer).
// Returns the final answer, whatever its status code. Fails, with a reason fit for an operator,
// when there is no answer: the name cannot be looked up, the connection is refused or not made
// within `timeout`, the headers do not arrive within kStatusHeadersTimeout, the reply is not
// HTTP, or a redirect cannot be followed. Never prints.
// An https redirect target's certificate is checked against `authorities`. Once `stop` is asked
// for, the check is given up at once and fails with "stopped".
std::expected<StatusAnswer, std::string> checkStatus(const HostAndPort& server,
                                                     std::string_view firstOid,
                                                     const TrustedAuthorities& authorities,
                                                     const StopRequest& stop = {});

}  // namespace notifier
