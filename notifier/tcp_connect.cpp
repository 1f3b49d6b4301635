/*
 * Opens a TCP connection by racing non-blocking connects to the addresses a name resolves to. One
 * loop starts the attempts and a second polls those still pending, dropping each that fails, until
 * one connects, none is left or the deadline passes. The deadline is fixed once, after the lookup,
 * and each poll gets only the time that remains.
 */
#include "notifier/tcp_connect.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace notifier {
namespace {

using Clock = std::chrono::steady_clock;

// A name gives one or two addresses in practice; more are not worth a socket each.
constexpr std::size_t kMaxAddresses = 8;

struct AddressListDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

std::expected<UniqueFd, std::string> connectTcp(const HostAndPort& server,
                                                std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(server.port);
  if (const int rc = getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected("cannot look up " + server.host + ": " +
                           (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  // Takes ownership only after a successful lookup, since a failed one leaves no list to free;
  // every return below then frees it.
  const std::unique_ptr<addrinfo, AddressListDeleter> addresses(found);

  const Clock::time_point deadline = Clock::now() + limit;
  UniqueFd connected;
  std::vector<UniqueFd> attempts;  // still connecting
  int lastError = ECONNREFUSED;
  // Only pending attempts count towards the cap: an address that fails at once leaves its place to
  // the next.
  for (const addrinfo* address = addresses.get();
       address != nullptr && attempts.size() < kMaxAddresses; address = address->ai_next) {
    UniqueFd fd(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         address->ai_protocol));
    if (!fd.valid()) {
      lastError = errno;
      continue;
    }
    if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) == 0) {
      connected = std::move(fd);
      break;
    }
    if (errno != EINPROGRESS) {
      lastError = errno;
      continue;
    }
    attempts.push_back(std::move(fd));
  }

  while (!connected.valid() && !attempts.empty()) {
    std::vector<pollfd> waiting;
    for (const UniqueFd& attempt : attempts) waiting.push_back({attempt.get(), POLLOUT, 0});
    // After EINTR every revents is still 0, so the walk below skips all entries and the loop polls
    // again with a shorter timeout.
    const int ready = ::poll(waiting.data(), waiting.size(), pollTimeoutUntil(deadline));
    if (ready < 0 && errno != EINTR) {
      return std::unexpected(std::string("cannot connect: ") + std::strerror(errno));
    }
    if (ready == 0 && Clock::now() >= deadline) {
      return std::unexpected("cannot connect: no connection within " +
                             std::to_string(limit.count()) + " ms");
    }
    // Walked backwards so that erasing keeps the two lists in step.
    for (std::size_t i = waiting.size(); i-- > 0;) {
      if (waiting[i].revents == 0) continue;
      int error = 0;
      socklen_t length = sizeof(error);
      // Readiness says only that the attempt has ended; SO_ERROR tells whether it connected (0) or
      // why it failed.
      if (::getsockopt(waiting[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) {
        // If entries 0 and 2 are both connected in one round, 2 wins, being met first.
        connected = std::move(attempts[i]);
        break;
      }
      lastError = error;
      attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (!connected.valid())
    return std::unexpected(std::string("cannot connect: ") + std::strerror(lastError));
  return connected;
}

int pollTimeoutUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  // A negative timeout would make poll wait forever, so 3 ms past the deadline gives 0, while 0.4
  // ms left gives 1.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace notifier
