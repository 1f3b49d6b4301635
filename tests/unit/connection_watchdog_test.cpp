#include "notifier/connection_watchdog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace {

using namespace std::chrono_literals;
using notifier::ConnectionWatchdog;
using notifier::HostAndPort;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listener on a free loopback port.
struct Listener {
  Descriptor socket{::socket(AF_INET, SOCK_STREAM, 0)};
  std::uint16_t port = 0;

  Listener() {
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    EXPECT_EQ(bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(socket.get(), 4), 0);
    EXPECT_EQ(getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
  }
  HostAndPort peer() const { return {"127.0.0.1", port}; }
};

int connectTo(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

// Whether this end of the connection has been shut down: nothing was ever sent on it, so
// readable means the end of the stream.
bool isShutDown(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 0) == 1;
}

TEST(ConnectionWatchdogTest, ShutsDownConnectionsToThePeerOnlyOnceTheDeadlineHasPassed) {
  Listener peer;
  Listener other;
  ConnectionWatchdog watchdog(peer.peer());
  const Descriptor toPeer(connectTo(peer.port));
  const Descriptor toOther(connectTo(other.port));

  // Disarmed in time: nothing happens, then or later.
  watchdog.arm(true, 100ms, 2s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(watchdog.disarm());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(isShutDown(toPeer.get()));

  // Armed again, and left past the deadline: the connection to the peer ends, no other.
  watchdog.arm(true, 2s, 50ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(watchdog.disarm());
  EXPECT_TRUE(isShutDown(toPeer.get()));
  EXPECT_FALSE(isShutDown(toOther.get()));
  char byte = 0;
  EXPECT_EQ(recv(toPeer.get(), &byte, 1, 0), 0);
}

TEST(ConnectionWatchdogTest, AConnectionMadeLateGetsTheAnswerTimeFromWhenItShowsUp) {
  Listener peer;
  ConnectionWatchdog watchdog(peer.peer());
  watchdog.arm(false, 50ms, 400ms);
  // Past connect plus answer time, still without a connection: as if the name lookup were slow.
  std::this_thread::sleep_for(600ms);
  const Descriptor toPeer(connectTo(peer.port));
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(isShutDown(toPeer.get()));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(isShutDown(toPeer.get()));
  EXPECT_TRUE(watchdog.disarm());
}

}  // namespace
