// Where a server is reached: a host and a port, as the settings name them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace notifier {

// A host with the port to reach it on. `host` is a name or an IPv4 address, or an IPv6 address
// without its brackets.
struct HostAndPort {
  std::string host;
  std::uint16_t port = 0;
  // Whether the setting named the port; otherwise `port` is the scheme's default.
  bool portNamed = false;

  // "host:port", with the host in brackets when it is an IPv6 address: where it is reached, for
  // people.
  std::string authority() const;
  // The authority as a URL carries it: the port only when the setting named one, so that the URL,
  // its Host header and a Referer made from it read as the operator wrote the host.
  std::string urlAuthority() const;
};

// Parses "host", "host:port", "[v6]" or "[v6]:port"; `defaultPort` when no port is given. Only
// characters that a host name or an address may hold are let through, so the value cannot
// smuggle a path, a user or a header into a URL built from it. nullopt for anything else.
std::optional<HostAndPort> parseHostAndPort(std::string_view text, std::uint16_t defaultPort);

}  // namespace notifier
