/*
 * Splits a server setting into host and port, and joins the two again as text. Parsing cuts off
 * the host first, bracketed or plain, and checks it, then handles whatever follows as one optional
 * ":port" part common to both forms. The brackets are dropped on the way in and put back on output
 * when the host contains a colon.
 */
#include "notifier/net/host_and_port.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace notifier {
namespace {

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool isIPv6Address(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

std::optional<HostAndPort> parseHostAndPort(std::string_view text, std::uint16_t defaultPort) {
  HostAndPort result{.host = {}, .port = defaultPort};
  std::string_view rest;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    result.host = std::string(text.substr(1, close - 1));
    if (!isIPv6Address(result.host)) return std::nullopt;
    rest = text.substr(close + 1);
  } else {
    // A bare "::1" is refused here: its first colon is at 0, which leaves the host empty.
    const std::size_t colon = text.find(':');
    result.host = std::string(text.substr(0, colon));
    if (result.host.empty() || !std::ranges::all_of(result.host, isHostNameChar)) {
      return std::nullopt;
    }
    // The colon stays in `rest`, as it does after a bracket: "[::1]:8080" gives host "::1" and
    // rest ":8080".
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  if (rest.empty()) return result;
  if (!rest.starts_with(':') || rest.size() == 1) return std::nullopt;
  const std::string_view digits = rest.substr(1);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The end check refuses trailing text such as "80x"; a number too large for `unsigned` arrives
  // as an error.
  if (error != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  result.port = static_cast<std::uint16_t>(port);
  result.portNamed = true;
  return result;
}

std::string HostAndPort::authority() const {
  return bracketed(host) + ":" + std::to_string(port);
}

std::string HostAndPort::urlAuthority() const {
  return portNamed ? authority() : bracketed(host);
}

}  // namespace notifier
