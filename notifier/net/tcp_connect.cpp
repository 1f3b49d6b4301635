/*
 * Opens TCP connections by racing non-blocking connects to several addresses under one deadline.
 * Each connect is begun in turn; those still in progress are polled together for writability, and
 * a socket's pending error then tells whether it connected. The first success is returned, while
 * failures are gathered into one text that goes into the final error. A convenience call puts a
 * name lookup with its own limit in front.
 */
#include "notifier/net/tcp_connect.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace notifier {
namespace {

using Clock = std::chrono::steady_clock;

struct Attempt {
  UniqueFd fd;
  // Points into the caller's address list, which must outlive the attempt.
  const SocketAddress* address;
};

}  // namespace

std::expected<BegunConnect, int> beginConnect(const SocketAddress& address) {
  UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(errno);
  if (::connect(fd.get(), address.get(), address.length) == 0) {
    return BegunConnect{std::move(fd), true};
  }
  // EINPROGRESS is the normal answer of a non-blocking connect; any other error means that the
  // attempt is already over.
  if (errno != EINPROGRESS) return std::unexpected(errno);
  return BegunConnect{std::move(fd), false};
}

void noteConnectFailure(std::string& failures, std::string_view address, int error) {
  if (!failures.empty()) failures.append("; ");
  failures.append(address).append(": ").append(std::strerror(error));
}

std::expected<UniqueFd, std::string> connectToAny(const std::vector<SocketAddress>& addresses,
                                                  std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::string failures;  // "address: reason" for each address that refused

  std::vector<Attempt> attempts;  // still connecting
  for (std::size_t i = 0; i < addresses.size() && i < kMaxConnectAddresses; ++i) {
    std::expected<BegunConnect, int> begun = beginConnect(addresses[i]);
    if (!begun) {
      noteConnectFailure(failures, addresses[i].text(), begun.error());
      continue;
    }
    // A connect that completes at once ends the race before the later addresses are tried.
    if (begun->connected) return std::move(begun->fd);
    attempts.push_back({std::move(begun->fd), &addresses[i]});
  }

  while (!attempts.empty()) {
    std::vector<pollfd> waiting;
    // Rebuilt every round in the order of `attempts`, so that index i means the same connection in
    // both lists.
    for (const Attempt& attempt : attempts) waiting.push_back({attempt.fd.get(), POLLOUT, 0});
    const int ready = ::poll(waiting.data(), waiting.size(), pollTimeoutUntil(deadline));
    if (ready < 0 && errno != EINTR) {
      return std::unexpected(std::string("cannot connect: ") + std::strerror(errno));
    }
    // A signal or an early wake-up before the deadline falls through: every `revents` is then
    // still 0, so the loop below does nothing and poll runs again with the time left.
    if (ready <= 0 && Clock::now() >= deadline) {
      return std::unexpected(connectTimeoutText(limit, failures));
    }
    // Walked backwards so that erasing keeps the two lists in step.
    for (std::size_t i = waiting.size(); i-- > 0;) {
      if (waiting[i].revents == 0) continue;
      const int error = connectResult(waiting[i].fd);
      if (error == 0) return std::move(attempts[i].fd);
      noteConnectFailure(failures, attempts[i].address->text(), error);
      attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return std::unexpected(connectFailureText(failures));
}

// Reading SO_ERROR also clears it, so ask once per finished connect: a second call could report 0
// for one that failed. When getsockopt itself fails, its errno counts as the connect's error.
int connectResult(int fd) {
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  return error;
}

std::string connectFailureText(const std::string& failures) {
  return "cannot connect: " + (failures.empty() ? std::string("no address") : failures);
}

std::string connectTimeoutText(std::chrono::milliseconds limit, const std::string& failures) {
  return "cannot connect: no connection within " + std::to_string(limit.count()) + " ms" +
         (failures.empty() ? "" : " (" + failures + ")");
}

// The two limits run one after the other, so the call may take up to their sum. The
// ServerAddresses lives only for this call, so a lookup that misses its limit serves no later one.
std::expected<UniqueFd, std::string> connectTcp(const HostAndPort& server,
                                                std::chrono::milliseconds lookupLimit,
                                                std::chrono::milliseconds connectLimit) {
  ServerAddresses addresses(server);
  const std::expected<std::vector<SocketAddress>, std::string> found =
      addresses.get(Clock::now() + lookupLimit);
  if (!found) return std::unexpected(found.error());
  return connectToAny(*found, connectLimit);
}

int pollTimeoutUntil(Clock::time_point deadline) {
  // With 2.3 ms left this gives 3; rounding down would turn the last fraction of a millisecond
  // into 0 and make the caller's loop spin until the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace notifier
