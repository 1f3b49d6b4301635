/*
 * Checks how a host and port become socket addresses, and what a failed connection reports.
 * ServerAddresses is asked with a deadline and gives either a list of addresses or an error text;
 * connectToAny then takes such addresses and names each one it tried.
 */
#include "notifier/net/name_lookup.h"

#include <gtest/gtest.h>

#include <string>

#include "notifier/net/tcp_connect.h"

namespace {

using namespace std::chrono_literals;
using notifier::ServerAddresses;

// An absolute point in time, counted from the call, so it has to be made afresh for each lookup.
std::chrono::steady_clock::time_point inSeconds(int seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

TEST(NameLookupTest, AddressesNeedNoLookupAndNamesGiveTheirAddresses) {
  struct Case {
    notifier::HostAndPort server;
    std::string address;  // one of the addresses found, as text
  };
  const Case cases[] = {
      {{"127.0.0.1", 11211}, "127.0.0.1:11211"},
      {{"::1", 80}, "[::1]:80"},
      {{"localhost", 8080}, "127.0.0.1:8080"},
  };
  for (const Case& c : cases) {
    ServerAddresses addresses(c.server);
    const auto found = addresses.get(inSeconds(5));
    ASSERT_TRUE(found.has_value()) << c.server.host << ": " << found.error();
    // One match is enough, as localhost may also give an IPv6 address and the order is not fixed
    // here.
    bool seen = false;
    for (const notifier::SocketAddress& address : *found)
      seen = seen || address.text() == c.address;
    EXPECT_TRUE(seen) << c.server.host << " did not give " << c.address;
  }
}

TEST(NameLookupTest, AnUnknownNameFailsNamingIt) {
  ServerAddresses addresses({"no-such-host.invalid", 11211});
  const auto found = addresses.get(inSeconds(5));
  ASSERT_FALSE(found.has_value());
  // rfind from position 0 can match only at the start; the reason after the colon is the
  // resolver's and is left open.
  EXPECT_EQ(found.error().rfind("cannot look up no-such-host.invalid: ", 0), 0u) << found.error();
}

TEST(NameLookupTest, ARefusedConnectionNamesEveryAddressTried) {
  // Port 1 on loopback: nothing listens there, on either family.
  notifier::SocketAddress v4;
  notifier::SocketAddress v6;
  {
    ServerAddresses four({"127.0.0.1", 1});
    ServerAddresses six({"::1", 1});
    v4 = four.get(inSeconds(1)).value().front();
    v6 = six.get(inSeconds(1)).value().front();
  }
  const auto connected = notifier::connectToAny({v4, v6}, 1000ms);
  ASSERT_FALSE(connected.has_value());
  EXPECT_NE(connected.error().find("127.0.0.1:1: Connection refused"), std::string::npos)
      << connected.error();
  // Only the address is required here: without IPv6 the reason may be something other than a
  // refusal.
  EXPECT_NE(connected.error().find("[::1]:1: "), std::string::npos) << connected.error();
}

}  // namespace
