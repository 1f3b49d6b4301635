// TCP connections under deadlines: opening one to a server's addresses, and the poll time left.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/base/unique_fd.h"
#include "notifier/net/host_and_port.h"
#include "notifier/net/name_lookup.h"

namespace notifier {

// A name gives one or two addresses in practice; more are not worth a socket each.
inline constexpr std::size_t kMaxConnectAddresses = 8;

// A non-blocking connect begun to `address`: its socket, and whether it connected at once (a
// loopback address may); or the error number when it could not even begin.
struct BegunConnect {
  UniqueFd fd;
  bool connected = false;
};
std::expected<BegunConnect, int> beginConnect(const SocketAddress& address);

// Appends "<address>: <the system's words for error>" to `failures`, "; " after any before.
void noteConnectFailure(std::string& failures, std::string_view address, int error);

// How a begun connect on `fd` ended once the socket is writable: 0 connected, else its error.
int connectResult(int fd);

// "cannot connect: " and the failures noted, or "no address" when none was tried.
std::string connectFailureText(const std::string& failures);

// "cannot connect: no connection within N ms", with the failures noted so far in brackets.
std::string connectTimeoutText(std::chrono::milliseconds limit, const std::string& failures);

// Connects to the first of `addresses` to accept, every address tried at once, so that one that
// drops the attempt silently does not use up the time the others need; at most the first eight
// are tried. Returns the connected, non-blocking socket. Fails with "cannot connect: " and, for
// each address tried, the address and the system's reason ("127.0.0.1:1: Connection refused"),
// or "cannot connect: no connection within N ms" when `limit` runs out first. Never prints.
std::expected<UniqueFd, std::string> connectToAny(const std::vector<SocketAddress>& addresses,
                                                  std::chrono::milliseconds limit);

// Looks `server` up, waiting `lookupLimit` at most for the answer, then connects to it within
// `connectLimit` (connectToAny). Fails with the lookup's or the connection's text. Never prints.
std::expected<UniqueFd, std::string> connectTcp(const HostAndPort& server,
                                                std::chrono::milliseconds lookupLimit,
                                                std::chrono::milliseconds connectLimit);

// Milliseconds left until `deadline`, rounded up so that poll never wakes just before it; 0 once
// it has passed. For poll's timeout.
int pollTimeoutUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace notifier
