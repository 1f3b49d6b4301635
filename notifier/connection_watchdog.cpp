#include "notifier/connection_watchdog.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace notifier {
namespace {

// How often the watchdog looks for a connection that is still being made once the deadline has
// passed without one.
constexpr std::chrono::milliseconds kLookAgainEvery{10};

std::vector<sockaddr_storage> lookUp(const HostAndPort& peer) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::vector<sockaddr_storage> addresses;
  if (getaddrinfo(peer.host.c_str(), std::to_string(peer.port).c_str(), &hints, &found) != 0) {
    return addresses;
  }
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
    addresses.push_back(address);
  }
  freeaddrinfo(found);
  return addresses;
}

bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

}  // namespace

ConnectionWatchdog::ConnectionWatchdog(HostAndPort peer) : peer_(std::move(peer)) {}

ConnectionWatchdog::~ConnectionWatchdog() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ConnectionWatchdog::arm(bool connected, std::chrono::milliseconds toConnect,
                             std::chrono::milliseconds toAnswer) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    armed_ = true;
    fired_ = false;
    awaitingConnection_ = false;
    toAnswer_ = toAnswer;
    deadline_ = Clock::now() + toAnswer + (connected ? std::chrono::milliseconds{0} : toConnect);
    ++exchange_;
    // A thread that waits for a deadline no later than this one needs no wake-up: when it wakes,
    // it sees the new exchange and waits again. Waking it for every exchange would cost a switch
    // of threads per read.
    wake = idle_ || deadline_ < waitingUntil_;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread(&ConnectionWatchdog::watch, this);
      } catch (const std::system_error&) {
        // Without a thread the exchange keeps the library's own limit on each wait.
      }
    }
  }
  if (wake) changed_.notify_all();
}

bool ConnectionWatchdog::disarm() {
  // The thread holds the lock while it looks for connections and shuts them down, so once this
  // has the lock no shutdown is under way, and none follows.
  const std::lock_guard lock(mutex_);
  armed_ = false;
  return std::exchange(fired_, false);
}

void ConnectionWatchdog::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!armed_) {
      idle_ = true;
      changed_.wait(lock);
      idle_ = false;
      continue;
    }
    const std::uint64_t exchange = exchange_;
    const auto interrupted = [&] { return stopping_ || !armed_ || exchange_ != exchange; };
    waitingUntil_ = deadline_;
    const bool wasInterrupted = changed_.wait_until(lock, waitingUntil_, interrupted);
    waitingUntil_ = Clock::time_point::max();
    if (wasInterrupted) continue;

    if (!peerAddresses_) {
      // A name lookup can take long: the caller must be able to disarm meanwhile.
      lock.unlock();
      std::vector<sockaddr_storage> addresses = lookUp(peer_);
      lock.lock();
      peerAddresses_ = std::move(addresses);
      if (interrupted()) continue;
    }

    const std::vector<int> connections = connectionsToPeer();
    const Clock::time_point now = Clock::now();
    if (connections.empty()) {
      // Still looking up the peer or connecting to it, which the library bounds itself; the
      // answer's time starts when the connection is there.
      awaitingConnection_ = true;
      deadline_ = now + kLookAgainEvery;
    } else if (awaitingConnection_) {
      awaitingConnection_ = false;
      deadline_ = now + toAnswer_;
    } else {
      for (const int connection : connections) shutdown(connection, SHUT_RDWR);
      fired_ = true;
      deadline_ = now + toAnswer_;
    }
  }
}

std::vector<int> ConnectionWatchdog::connectionsToPeer() const {
  std::vector<int> connections;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return connections;
  const int own = dirfd(directory);
  while (const dirent* entry = readdir(directory)) {
    const std::string_view name = entry->d_name;
    int fd = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (error != std::errc() || end != name.data() + name.size() || fd == own) continue;
    int type = 0;
    socklen_t typeLength = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
      continue;
    }
    sockaddr_storage address{};
    socklen_t addressLength = sizeof(address);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) continue;
    if (isPeer(address)) connections.push_back(fd);
  }
  closedir(directory);
  return connections;
}

bool ConnectionWatchdog::isPeer(const sockaddr_storage& address) const {
  std::uint16_t port = 0;
  if (address.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  } else if (address.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  } else {
    return false;
  }
  if (port != peer_.port) return false;
  if (!peerAddresses_ || peerAddresses_->empty()) return true;
  for (const sockaddr_storage& candidate : *peerAddresses_) {
    if (sameHost(address, candidate)) return true;
  }
  return false;
}

}  // namespace notifier
