// WeChat delivery: the process-wide client that sends one customer-service text message to one
// follower, with the access token that another process keeps in the token cache.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/settings.h"
#include "notifier/token_cache.h"

namespace notifier {

// Limits of one request to WeChat: the connection (name lookup included), then the TLS
// handshake on it, then WeChat's whole answer from when the request goes out.
inline constexpr std::chrono::seconds kWechatConnectTimeout{30};
inline constexpr std::chrono::seconds kWechatHandshakeTimeout{10};
inline constexpr std::chrono::seconds kWechatAnswerTimeout{30};
// The pause before the one retry of a send whose token WeChat found expired: the writing process
// gets time to put a fresh token into the cache.
inline constexpr std::chrono::milliseconds kTokenRetryDelay{300};

// Which proxy requests to WeChat go through, from the usual environment variables; an empty
// variable counts as unset.
struct HttpsRoute {
  std::string proxy;    // HTTP_PROXY, else http_proxy; empty: straight to the server
  std::string noProxy;  // NO_PROXY, else no_proxy: hosts reached without the proxy
};

// Reads the route from the environment. Other proxy variables (HTTPS_PROXY, ALL_PROXY...) have
// no effect. Never fails.
HttpsRoute httpsRouteFrom(const EnvironmentLookup& lookup);

class WechatClient {
 public:
  // Makes the client for the token cache server and application identifier of `settings` and
  // the WeChat API base; WeChat's certificate is checked as trustSystemAuthorities sets up.
  // libcurl must have been initialised (initialiseCurl). Opens no connection, prints nothing,
  // never fails: a part that cannot be made makes every send fail instead.
  WechatClient(const Settings& settings, const HttpsRoute& route);
  ~WechatClient();
  WechatClient(const WechatClient&) = delete;
  WechatClient& operator=(const WechatClient&) = delete;

  // Sends `content` to the follower `touser`: reads the token, posts the message and, only when
  // WeChat answers that the token has expired (errcode 42001) to the first post, waits
  // kTokenRetryDelay, reads the token again and posts once more. Returns when the message is done.
  // Fails with the token read's failure, the HTTP client's text, "<code> <reason>" of an HTTP
  // status other than 200, the JSON reader's text, or "errcode: N, errmsg: M". No failure text
  // holds the token or the request's query. Never prints, never throws.
  std::expected<void, std::string> sendText(std::string_view touser, std::string_view content);

  // Reads the access token from the token cache afresh, with one retrieval. Fails with the
  // cache's text, the entry's own "errmsg", "token is empty", or a text naming the entry's fault.
  // Keeps nothing; never prints, never throws.
  std::expected<std::string, std::string> readToken();

 private:
  struct HttpAnswer {
    long status = 0;
    std::string statusText;  // the status line after the protocol version: "500 Internal..."
    std::string body;
  };
  struct Transfer;

  // One POST of `body` with `token`; any HTTP answer is a success here.
  std::expected<HttpAnswer, std::string> post(const std::string& token, const std::string& body);
  // Runs the prepared transfer to its end under the connect, handshake and answer limits.
  std::expected<void, std::string> perform(Transfer& transfer);

  TokenCache tokenCache_;
  std::string apiBase_;
  // One handle, and the connection cache of the multi handle it runs in, for every request, so
  // that the TLS connection to WeChat serves every recipient.
  struct Curl;
  std::unique_ptr<Curl> curl_;
};

}  // namespace notifier
