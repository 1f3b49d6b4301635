// Looking a server's name up under a time limit. The system's resolver has its own timeouts,
// several seconds per attempt and per address family, which would otherwise stand before every
// connection; here a lookup that has not answered by its deadline is given up by the caller while
// it goes on in the background, and its answer serves a later caller.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notifier/base/stop_request.h"
#include "notifier/net/host_and_port.h"

namespace notifier {

// One address of a server, with its port, ready for connect(2).
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // "127.0.0.1:11211" or "[::1]:11211".
  std::string text() const;
};

// The addresses of one server: looked up when first needed, and again only when every address
// known has failed (markFailed). At most one lookup is under way at a time; one that outlives the
// wait of the caller that started it is picked up by the next caller.
class ServerAddresses {
 public:
  explicit ServerAddresses(HostAndPort server);
  ~ServerAddresses();
  ServerAddresses(const ServerAddresses&) = delete;
  ServerAddresses& operator=(const ServerAddresses&) = delete;

  // Returns the addresses known, looking the name up first when none are known or they have all
  // failed, waiting for the answer until `deadline` at most. A numeric address needs no lookup.
  // Fails with "cannot look up <host>: <reason>" or "cannot look up <host>: no answer within N
  // ms" (N counted from the start of this wait), or "cannot look up <host>: stopped" once `stop`
  // is asked for (asked at least every 100 ms while waiting). Never prints.
  std::expected<std::vector<SocketAddress>, std::string> get(
      std::chrono::steady_clock::time_point deadline, const StopRequest& stop = {});

  // As get, but never waits: nullopt while the lookup (started by this call when one is needed) is
  // under way. For an event loop, which asks again later.
  std::optional<std::expected<std::vector<SocketAddress>, std::string>> tryGet();

  // Notes that no known address could be reached: the next get looks the name up again.
  void markFailed() { stale_ = true; }

  const HostAndPort& server() const { return server_; }

 private:
  struct Lookup;

  HostAndPort server_;
  std::vector<SocketAddress> known_;
  bool stale_ = true;
  std::unique_ptr<Lookup> pending_;
};

}  // namespace notifier
