// Posting to WeChat over HTTPS with libcurl.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/base/environment.h"
#include "notifier/base/unique_fd.h"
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

// The transport of a run: libcurl's multi interface, one handle a post under way and one kept TLS
// connection each (HTTP/1.1), all driven from the caller's thread in wait(); WeChat's certificate
// checked against the route's authorities.
class WechatHttpsTransport final : public WechatTransport {
 public:
  // Posts to `apiBase` ("https://host[:port]") through `route`, up to `capacity` at once (post
  // ids 0 to capacity - 1). libcurl must have been initialised (initialiseCurl). Opens no
  // connection, prints nothing, never throws: when a part cannot be made, setupFailure() says
  // which, and every post fails with a cause instead.
  WechatHttpsTransport(std::string apiBase, const HttpsRoute& route, std::size_t capacity);
  ~WechatHttpsTransport() override;
  WechatHttpsTransport(const WechatHttpsTransport&) = delete;
  WechatHttpsTransport& operator=(const WechatHttpsTransport&) = delete;

  // Why the transport cannot post, when a part of it could not be made; nullopt when it can.
  const std::optional<std::string>& setupFailure() const { return setupFailure_; }

  // Each post under kWechatConnectTimeout, kWechatHandshakeTimeout and kWechatAnswerTimeout.
  // Reads the body of a 200 answer only, and at most 64 KiB of it. A request is sent at most
  // once: a kept connection found closed before the body went out is replaced, but a post whose
  // body went out and got no answer fails ("no answer from WeChat; the message may have been
  // delivered").
  void start(PostId id, std::string_view token, std::string_view body) override;
  std::vector<Completion> wait(Clock::time_point deadline, int wakeFd) override;

 private:
  struct Post;

  // Ends `post`: its handle leaves the multi handle, and its outcome joins completed_.
  void finish(Post& post, std::expected<HttpAnswer, DeliveryFailure> answer);
  // Ends every post whose transfer libcurl reports done.
  void collectFinishedTransfers();
  // Ends every post over the limit of the stage it is in, and returns the nearest of the others'
  // limits and `until`.
  Clock::time_point enforceLimits(Clock::time_point now, Clock::time_point until);
  // The two ways to wait: with few posts, libcurl looks at each one every round; with many, it is
  // handed the sockets that are ready.
  std::vector<Completion> waitLookingAtEach(Clock::time_point deadline, int wakeFd);
  std::vector<Completion> waitForSockets(Clock::time_point deadline, int wakeFd);
  // libcurl's calls: which sockets to watch for what, and when it next wants to act by itself.
  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketData);
  static int onTimer(CURLM* multi, long milliseconds, void* self);
  // Puts `wakeFd` (or nothing, for -1) in the watched set in place of the one there before.
  void watchWakeFd(int wakeFd);

  std::string where_;          // "WeChat https://host: ", the start of every failure text
  std::string sendUrlPrefix_;  // the send interface's URL up to the token
  CurlHeaderList headers_{nullptr, &curl_slist_free_all};
  // Declared before the multi handle, so that they outlive it: closing the connections it keeps
  // calls back into the post whose handle made each.
  std::vector<std::unique_ptr<Post>> posts_;
  // With more than a few posts at once: the sockets libcurl asked to be watched, and the caller's
  // wake-up descriptor. Declared before the multi handle, so that it is still open while the
  // multi handle's cleanup takes sockets out of it.
  UniqueFd epoll_;
  CurlMultiHandle multi_{nullptr, &curl_multi_cleanup};
  int watchedWakeFd_ = -1;
  std::optional<Clock::time_point> curlTimer_;  // when libcurl next wants to act by itself
  std::vector<Completion> completed_;
  std::optional<std::string> setupFailure_;
};

}  // namespace notifier
