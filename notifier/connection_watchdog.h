// One deadline for a whole exchange that a client library runs on a socket of its own.
//
// Such a library may bound each wait on its socket but not their sum: a peer that keeps sending
// a little at a time, or a value it never finishes, holds the exchange for as long as it likes.
// The watchdog closes that gap from outside the library. While it is armed, a helper thread
// waits for the deadline; once it has passed, the thread finds the process's TCP connections to
// the peer and shuts them down, which the library sees as the peer closing the connection, so
// the exchange fails at once. The thread does nothing else and touches nothing once disarmed.
#pragma once

#include <sys/socket.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "notifier/settings.h"

namespace notifier {

class ConnectionWatchdog {
 public:
  // Watches connections to `peer`. Makes no thread until the first arm.
  explicit ConnectionWatchdog(HostAndPort peer);
  ~ConnectionWatchdog();
  ConnectionWatchdog(const ConnectionWatchdog&) = delete;
  ConnectionWatchdog& operator=(const ConnectionWatchdog&) = delete;

  // Starts a deadline for one exchange. With `connected`, the connection to the peer is already
  // open and the exchange has `toAnswer` from now. Otherwise the exchange first connects: the
  // deadline is `toConnect` plus `toAnswer` from now, and when no connection exists by then (the
  // peer's name is still being looked up) the exchange gets `toAnswer` from when one shows up.
  void arm(bool connected, std::chrono::milliseconds toConnect, std::chrono::milliseconds toAnswer);

  // Ends the deadline. Returns whether a connection was shut down since arm. Once it returns, no
  // connection is shut down until the next arm.
  bool disarm();

 private:
  using Clock = std::chrono::steady_clock;

  void watch();
  // The process's open TCP connections to the peer, as file descriptors.
  std::vector<int> connectionsToPeer() const;
  bool isPeer(const sockaddr_storage& address) const;

  HostAndPort peer_;
  // The peer's addresses, looked up by the watchdog's thread when it first needs them, outside
  // the lock; empty when the lookup fails, and then the port alone tells the peer.
  std::optional<std::vector<sockaddr_storage>> peerAddresses_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool armed_ = false;
  bool idle_ = false;           // the thread waits for an arm, not for a deadline
  std::uint64_t exchange_ = 0;  // counts the arms, so that the thread notices a new deadline
  bool fired_ = false;
  bool awaitingConnection_ = false;  // past the deadline without a connection to shut down
  std::chrono::milliseconds toAnswer_{0};
  Clock::time_point deadline_;
  Clock::time_point waitingUntil_ = Clock::time_point::max();  // the deadline the thread waits for
  std::thread thread_;
};

}  // namespace notifier
