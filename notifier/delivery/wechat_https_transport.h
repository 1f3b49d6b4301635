// Posting to WeChat over HTTPS with libcurl.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/base/environment.h"
#include "notifier/delivery/wechat_transport.h"
#include "notifier/net/curl_support.h"

namespace notifier {

// Limits of one request to WeChat: the connection (name lookup included), then the TLS
// handshake on it, then WeChat's whole answer from when the request goes out.
inline constexpr std::chrono::seconds kWechatConnectTimeout{30};
inline constexpr std::chrono::seconds kWechatHandshakeTimeout{10};
inline constexpr std::chrono::seconds kWechatAnswerTimeout{30};

// How requests reach WeChat: which proxy they go through, from the usual environment variables
// (an empty variable counts as unset), and which authorities WeChat's certificate is checked
// against.
struct HttpsRoute {
  std::string proxy;    // HTTP_PROXY, else http_proxy; empty: straight to the server
  std::string noProxy;  // NO_PROXY, else no_proxy: hosts reached without the proxy
  TrustedAuthorities authorities;
};

// Reads the route from the environment. Other proxy variables (HTTPS_PROXY, ALL_PROXY...) have
// no effect. Never fails.
HttpsRoute httpsRouteFrom(const EnvironmentLookup& lookup);

// Opens a TLS connection to the host of `apiBase` through `route`, the certificate checked as for
// a post, and closes it without sending a request: whether posts could reach WeChat. Limits: those
// of a post's connection and handshake. libcurl must have been initialised. Fails with the HTTP
// client's text. Never prints.
std::expected<void, std::string> checkWechatConnection(const std::string& apiBase,
                                                       const HttpsRoute& route);

// The transport of a run: libcurl, with one handle and one kept TLS connection to WeChat for every
// post, and WeChat's certificate checked against the route's authorities.
class WechatHttpsTransport final : public WechatTransport {
 public:
  // Posts to `apiBase` ("https://host[:port]") through `route`. libcurl must have been
  // initialised (initialiseCurl). Opens no connection, prints nothing, never fails: a part that
  // cannot be made makes every post fail instead.
  WechatHttpsTransport(std::string apiBase, const HttpsRoute& route);
  ~WechatHttpsTransport() override;
  WechatHttpsTransport(const WechatHttpsTransport&) = delete;
  WechatHttpsTransport& operator=(const WechatHttpsTransport&) = delete;

  // One POST, under kWechatConnectTimeout, kWechatHandshakeTimeout and kWechatAnswerTimeout. Reads
  // the body of a 200 answer only, and at most 64 KiB of it. A request is sent at most once: a
  // kept connection found closed before the body went out is replaced, but a post whose body went
  // out and got no answer fails ("no answer from WeChat; the message may have been delivered").
  std::expected<HttpAnswer, DeliveryFailure> post(std::string_view token,
                                                  std::string_view body) override;

 private:
  struct Transfer;
  struct Curl;

  // Runs the prepared transfer to its end under the connect, handshake and answer limits.
  std::expected<void, DeliveryFailure> perform(Transfer& transfer);

  std::string where_;          // "WeChat https://host: ", the start of every failure text
  std::string sendUrlPrefix_;  // the send interface's URL up to the token
  std::unique_ptr<Curl> curl_;
};

}  // namespace notifier
