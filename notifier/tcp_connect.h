// TCP connections under deadlines: opening one to a named server, and the poll time left.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "notifier/host_and_port.h"
#include "notifier/unique_fd.h"

namespace notifier {

// Looks `server`'s name up and connects to the first of its addresses to accept, every address
// tried at once, so that one that drops the attempt silently does not use up the time the others
// need. The lookup itself is not bounded; connecting is, by `limit`. Returns the connected,
// non-blocking socket. Fails with "cannot look up <host>: <reason>", "cannot connect: <the
// system's reason>" or "cannot connect: no connection within N ms". Never prints.
std::expected<UniqueFd, std::string> connectTcp(const HostAndPort& server,
                                                std::chrono::milliseconds limit);

// Milliseconds left until `deadline`, rounded up so that poll never wakes just before it; 0 once
// it has passed. For poll's timeout.
int pollTimeoutUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace notifier
