// How requests reach WeChat: over HTTPS only, WeChat's certificate checked, through the proxy the
// environment names, within the limits of a post's connection and handshake.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/base/environment.h"
#include "notifier/net/curl_support.h"
#include "notifier/net/host_and_port.h"

namespace notifier {

// Limits of one request to WeChat: the connection (name lookup included), then the TLS
// handshake on it, then WeChat's whole answer from when the request goes out.
inline constexpr std::chrono::seconds kWechatConnectTimeout{30};
inline constexpr std::chrono::seconds kWechatHandshakeTimeout{10};
inline constexpr std::chrono::seconds kWechatAnswerTimeout{30};

// Which proxy requests to WeChat go through, from the usual environment variables (an empty
// variable counts as unset), and which authorities WeChat's certificate is checked against.
struct HttpsRoute {
  std::string proxy;    // HTTP_PROXY, else http_proxy; empty: straight to the server
  std::string noProxy;  // NO_PROXY, else no_proxy: hosts reached without the proxy
  TrustedAuthorities authorities;
};

// Reads the route from the environment. Other proxy variables (HTTPS_PROXY, ALL_PROXY...) have
// no effect. Never fails.
HttpsRoute httpsRouteFrom(const EnvironmentLookup& lookup);

// Sets what every handle that reaches WeChat shares on `easy`: HTTPS only, WeChat's certificate
// checked against the route's authorities, the route's proxy (set explicitly, also when empty, so
// that libcurl's own reading of the environment never applies), a limit for the connection and
// handshake together, and `errorText` (CURL_ERROR_SIZE bytes, kept by the caller) for libcurl's
// words on a failure.
void configureForWechat(CURL* easy, const HttpsRoute& route, char* errorText);

// The host and port of WeChat's "https://host[:port]"; nullopt for anything else.
std::optional<HostAndPort> wechatServerOf(std::string_view apiBase);

// Which of the addresses of WeChat's name gave a TLS connection, and which did not, with the
// HTTP client's text for each. Both empty when no address was tried on its own: WeChat named by
// an address, or reached through a proxy.
struct WechatReach {
  struct Unanswered {
    std::string address;
    std::string text;
  };
  std::vector<std::string> answered;  // "127.0.0.1", "[::1]"
  std::vector<Unanswered> unanswered;
};

// Opens a TLS connection to the host of `apiBase` through `route`, the certificate checked as for
// a post, and closes it without sending a request: whether posts could reach WeChat. Without a
// proxy, each address of WeChat's name is tried on its own, all at once, since a post moves on to
// the next address when one does not answer. Limits: those of a post's connection and handshake.
// libcurl must have been initialised. Fails, when no address gave a connection, with the HTTP
// client's text (each address's, "127.0.0.2: <text>; 127.0.0.3: <text>", when there were
// several) or the name lookup's; when WeChat's certificate could not be verified, followed by
// the authorities it was checked against (authoritiesText). Never prints.
std::expected<WechatReach, std::string> checkWechatConnection(const std::string& apiBase,
                                                              const HttpsRoute& route);

}  // namespace notifier
