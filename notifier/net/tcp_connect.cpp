#include "notifier/net/tcp_connect.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace notifier {
namespace {

using Clock = std::chrono::steady_clock;

// A name gives one or two addresses in practice; more are not worth a socket each.
constexpr std::size_t kMaxAddresses = 8;

struct Attempt {
  UniqueFd fd;
  const SocketAddress* address;
};

}  // namespace

std::expected<UniqueFd, std::string> connectToAny(const std::vector<SocketAddress>& addresses,
                                                  std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::string failures;  // "address: reason" for each address that refused
  const auto failed = [&failures](const SocketAddress& address, int error) {
    failures += (failures.empty() ? "" : "; ") + address.text() + ": " + std::strerror(error);
  };

  std::vector<Attempt> attempts;  // still connecting
  for (std::size_t i = 0; i < addresses.size() && i < kMaxAddresses; ++i) {
    const SocketAddress& address = addresses[i];
    UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      failed(address, errno);
      continue;
    }
    if (::connect(fd.get(), address.get(), address.length) == 0) return fd;
    if (errno != EINPROGRESS) {
      failed(address, errno);
      continue;
    }
    attempts.push_back({std::move(fd), &address});
  }

  while (!attempts.empty()) {
    std::vector<pollfd> waiting;
    for (const Attempt& attempt : attempts) waiting.push_back({attempt.fd.get(), POLLOUT, 0});
    const int ready = ::poll(waiting.data(), waiting.size(), pollTimeoutUntil(deadline));
    if (ready < 0 && errno != EINTR) {
      return std::unexpected(std::string("cannot connect: ") + std::strerror(errno));
    }
    if (ready <= 0 && Clock::now() >= deadline) {
      return std::unexpected("cannot connect: no connection within " +
                             std::to_string(limit.count()) + " ms" +
                             (failures.empty() ? "" : " (" + failures + ")"));
    }
    // Walked backwards so that erasing keeps the two lists in step.
    for (std::size_t i = waiting.size(); i-- > 0;) {
      if (waiting[i].revents == 0) continue;
      int error = 0;
      socklen_t length = sizeof(error);
      if (::getsockopt(waiting[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) return std::move(attempts[i].fd);
      failed(*attempts[i].address, error);
      attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (failures.empty()) return std::unexpected(std::string("cannot connect: no address"));
  return std::unexpected("cannot connect: " + failures);
}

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
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace notifier
