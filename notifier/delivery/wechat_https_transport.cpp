#include "notifier/delivery/wechat_https_transport.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace notifier {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSendPath = "/cgi-bin/message/custom/send?access_token=";
constexpr const char* kWechatUnreachable = "WeChat unreachable";
constexpr const char* kTlsFailed = "no TLS connection to WeChat";
constexpr const char* kNoAnswer = "no answer from WeChat";
// Up to this many posts at once, every wake-up has libcurl look at each of them (one poll a post),
// which costs less than the bookkeeping of watching sockets one by one; beyond it, an epoll set
// of the sockets libcurl names, so that a wake-up costs what happened in it, whatever the number
// of posts under way.
constexpr std::size_t kLookAtEveryPostUpTo = 4;
// WeChat answers in a few dozen bytes; more than this is not read (the JSON value is expected at
// the start anyway).
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

std::string firstSet(const EnvironmentLookup& lookup, const char* name, const char* fallback) {
  std::string value = lookup(name).value_or("");
  return value.empty() ? lookup(fallback).value_or("") : value;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// What a transfer that failed before any of its body went out has in common with others of its
// kind, for the run's summary. WeChat never saw the message, so a later run may send it again.
std::unexpected<DeliveryFailure> transferFailure(CURLcode result, std::string text) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return failedDelivery(kWechatUnreachable, std::move(text), Retry::kMayPass);
    case CURLE_PEER_FAILED_VERIFICATION:
      return failedDelivery("WeChat's certificate not trusted", std::move(text), Retry::kMayPass);
    case CURLE_SSL_CONNECT_ERROR:
      return failedDelivery(kTlsFailed, std::move(text), Retry::kMayPass);
    default:
      return failedDelivery(kNoAnswer, std::move(text), Retry::kMayPass);
  }
}

// What every handle that reaches WeChat shares: HTTPS only, WeChat's certificate checked, the
// route's proxy, and a connect limit. The route is set explicitly, also when empty, so that
// libcurl's own reading of the environment (https_proxy, ALL_PROXY...) never applies; libcurl
// keeps copies of both texts.
void reachWechat(CURL* easy, const HttpsRoute& route, char* errorText) {
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  verifyPeersAgainst(easy, route.authorities);
  curl_easy_setopt(easy, CURLOPT_PROXY, route.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, route.noProxy.c_str());
  curl_easy_setopt(
      easy, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::milliseconds(kWechatConnectTimeout + kWechatHandshakeTimeout).count()));
}

std::chrono::microseconds timeInfo(CURL* easy, CURLINFO info) {
  curl_off_t value = 0;
  curl_easy_getinfo(easy, info, &value);
  return std::chrono::microseconds(value);
}

// Milliseconds from `now` to `until`, rounded up so that a sleep never ends just before it.
int pollTimeout(std::chrono::steady_clock::time_point now,
                std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
  return static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, std::numeric_limits<int>::max()));
}

std::string seconds(std::chrono::seconds limit) {
  return std::to_string(limit.count()) + " s";
}

}  // namespace

HttpsRoute httpsRouteFrom(const EnvironmentLookup& lookup) {
  return HttpsRoute{
      .proxy = firstSet(lookup, "HTTP_PROXY", "http_proxy"),
      .noProxy = firstSet(lookup, "NO_PROXY", "no_proxy"),
      .authorities = trustedAuthoritiesFrom(lookup),
  };
}

std::expected<void, std::string> checkWechatConnection(const std::string& apiBase,
                                                       const HttpsRoute& route) {
  const CurlHandle easy = makeCurlHandle();
  if (!easy) return std::unexpected(std::string("the HTTP client could not be made"));
  std::array<char, CURL_ERROR_SIZE> errorText{};
  const std::string url = apiBase + "/";
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  // Connection and TLS handshake only: no request goes out.
  curl_easy_setopt(easy.get(), CURLOPT_CONNECT_ONLY, 1L);
  reachWechat(easy.get(), route, errorText.data());
  if (const CURLcode result = curl_easy_perform(easy.get()); result != CURLE_OK) {
    return std::unexpected(errorText[0] != '\0' ? std::string(errorText.data())
                                                : std::string(curl_easy_strerror(result)));
  }
  return {};
}

// One post's handle and what it learns while it runs. A handle serves one post at a time and is
// kept for the next, with its options.
struct WechatHttpsTransport::Post {
  PostId id = 0;
  CurlHandle easy{nullptr, &curl_easy_cleanup};
  std::array<char, CURL_ERROR_SIZE> errorText{};
  bool running = false;

  // The token as read and as the URL carries it: scrubbed from the post's failure texts, dropped
  // when the post ends.
  std::string escapedToken;
  std::string token;
  std::string_view unsent;  // the part of the request body libcurl has not taken yet
  HttpAnswer answer;
  bool stoppedOnStatus = false;  // the status was not 200: the body is left unread
  bool stoppedOnLength = false;  // the body passed kMaxAnswerBytes: the rest is left unread
  Clock::time_point started{};
  std::optional<Clock::time_point> tcpConnected;
  std::optional<Clock::time_point> answerDue;  // known once the request is about to go out
  // The sockets this post's handle opened and that are still open. libcurl's own connect time
  // covers TCP and TLS together, so the end of the TCP connect is read off these sockets.
  std::vector<curl_socket_t> newSockets;

  static curl_socket_t openSocket(void* self, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<Post*>(self)->newSockets.push_back(fd);
    return fd;
  }

  // A connection is closed by whichever post's handle made it, and may outlive its transfer.
  static int closeSocket(void* self, curl_socket_t fd) {
    std::erase(static_cast<Post*>(self)->newSockets, fd);
    return ::close(fd);
  }

  // True when one of the sockets opened for this post has finished its TCP connect.
  bool newConnectionMade() const {
    return std::ranges::any_of(newSockets, [](curl_socket_t fd) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    });
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* post = static_cast<Post*>(self);
    std::string_view line(data, size * count);
    // A new status line (after a 100 Continue, say) replaces the one before.
    if (line.starts_with("HTTP/")) {
      while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
      const std::size_t blank = line.find(' ');
      post->answer.statusText =
          blank == std::string_view::npos ? std::string() : std::string(line.substr(blank + 1));
    }
    return size * count;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* post = static_cast<Post*>(self);
    long status = 0;
    curl_easy_getinfo(post->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      post->stoppedOnStatus = true;
      return 0;  // stops the transfer
    }
    const std::size_t room = kMaxAnswerBytes - post->answer.body.size();
    if (size * count > room) {
      post->answer.body.append(data, room);
      post->stoppedOnLength = true;
      return 0;
    }
    post->answer.body.append(data, size * count);
    return size * count;
  }

  // Hands the request body to libcurl. libcurl sends a request again by itself when a kept
  // connection ends without an answer, rewinding the body; a body given this way, with no means
  // to rewind it, makes that impossible once any of it went out: WeChat may have taken the
  // message, and a second post could reach the follower twice. A request whose body never went
  // out is still sent again on a fresh connection, at no cost.
  static std::size_t onBodyWanted(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto* post = static_cast<Post*>(self);
    const std::size_t n = std::min(size * count, post->unsent.size());
    std::copy_n(post->unsent.data(), n, buffer);
    post->unsent.remove_prefix(n);
    return n;
  }

  // True when some of the request's body went out before the transfer failed: WeChat may have
  // acted on it. libcurl refuses to send such a request a second time.
  bool requestWentOut(CURLcode result) const {
    if (result == CURLE_SEND_FAIL_REWIND) return true;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
    return uploaded > 0;
  }

  // When this post's current stage runs out of time, and what to say then: the connection (from
  // the start), the TLS handshake (from the TCP connect) or the answer (from the request).
  struct Limit {
    Clock::time_point at;
    const char* cause;
    std::string text;
    Retry retry;  // past the answer's limit, WeChat may have taken the message
  };
  Limit currentLimit(Clock::time_point now) {
    if (!answerDue) {
      const std::chrono::microseconds requestReady =
          timeInfo(easy.get(), CURLINFO_PRETRANSFER_TIME_T);
      if (requestReady.count() > 0) answerDue = started + requestReady + kWechatAnswerTimeout;
    }
    if (answerDue) {
      return {*answerDue, kNoAnswer,
              "no answer within " + seconds(kWechatAnswerTimeout) +
                  "; the message may have been delivered",
              Retry::kUncertain};
    }
    if (!tcpConnected && newConnectionMade()) tcpConnected = now;
    if (tcpConnected) {
      return {*tcpConnected + kWechatHandshakeTimeout, kTlsFailed,
              "TLS handshake not done within " + seconds(kWechatHandshakeTimeout), Retry::kMayPass};
    }
    return {started + kWechatConnectTimeout, kWechatUnreachable,
            "no connection within " + seconds(kWechatConnectTimeout), Retry::kMayPass};
  }
};

WechatHttpsTransport::WechatHttpsTransport(std::string apiBase, const HttpsRoute& route,
                                           std::size_t capacity)
    : where_("WeChat " + apiBase + ": "), sendUrlPrefix_(apiBase + std::string(kSendPath)) {
  multi_.reset(curl_multi_init());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  // No "Expect: 100-continue" for larger bodies: it would hold every such post back until the
  // server answers it or a second passes.
  if (headers != nullptr) headers = curl_slist_append(headers, "Expect:");
  headers_.reset(headers);
  if (capacity > kLookAtEveryPostUpTo) epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!multi_ || !headers_ || (capacity > kLookAtEveryPostUpTo && !epoll_.valid())) {
    multi_.reset();
    setupFailure_ = !epoll_.valid() && capacity > kLookAtEveryPostUpTo
                        ? "cannot make an epoll set for the posts to WeChat"
                        : "cannot make the HTTP client for the posts to WeChat";
    return;
  }
  if (epoll_.valid()) {
    // libcurl says which of its sockets to watch and when it wants time of its own; the wait
    // hands it only the sockets that are ready, so that a round costs what happened in it, not
    // one look at every post under way.
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &WechatHttpsTransport::onSocket);
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &WechatHttpsTransport::onTimer);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
  }
  // One connection a post under way at most, each kept for the next post: HTTP/1.1 carries one
  // request at a time.
  curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(capacity));
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(capacity));

  const std::string userAgentText = userAgent();
  for (PostId id = 0; id < capacity; ++id) {
    auto post = std::make_unique<Post>();
    post->id = id;
    post->easy = makeCurlHandle();
    CURL* easy = post->easy.get();
    if (easy != nullptr) {
      // The connect limit there is a backstop only: wait() holds the connection and the
      // handshake to their own limits.
      reachWechat(easy, route, post->errorText.data());
      curl_easy_setopt(easy, CURLOPT_PRIVATE, post.get());
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgentText.c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Post::openSocket);
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, post.get());
      curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Post::closeSocket);
      curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, post.get());
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Post::onHeader);
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, post.get());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Post::onBody);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, post.get());
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Post::onBodyWanted);
      curl_easy_setopt(easy, CURLOPT_READDATA, post.get());
    } else {
      setupFailure_ = "cannot make the HTTP client for the posts to WeChat";
    }
    posts_.push_back(std::move(post));
  }
}

WechatHttpsTransport::~WechatHttpsTransport() {
  // Posts still under way are given up; the connections they leave are closed with the multi
  // handle, which goes before the posts whose callbacks it may still call.
  for (const auto& post : posts_) {
    if (post->running) curl_multi_remove_handle(multi_.get(), post->easy.get());
  }
  multi_.reset();
}

void WechatHttpsTransport::start(PostId id, std::string_view token, std::string_view body) {
  if (id >= posts_.size() || !multi_ || !headers_ || !posts_[id]->easy) {
    completed_.push_back(
        {id, failedDelivery("no HTTP client", where_ + "the HTTP client could not be made",
                            Retry::kMayPass)});
    return;
  }
  Post& post = *posts_[id];
  // The token comes from another process: escaped, it can only ever be the query's one value.
  post.token.assign(token);
  post.escapedToken.clear();
  appendQueryValue(post.escapedToken, token);
  // libcurl keeps a copy of the URL.
  const std::string url = sendUrlPrefix_ + post.escapedToken;
  post.unsent = body;
  post.answer = HttpAnswer{};
  post.stoppedOnStatus = false;
  post.stoppedOnLength = false;
  post.tcpConnected.reset();
  post.answerDue.reset();
  post.newSockets.clear();
  post.errorText[0] = '\0';
  CURL* easy = post.easy.get();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  post.started = Clock::now();
  if (const CURLMcode added = curl_multi_add_handle(multi_.get(), easy); added != CURLM_OK) {
    finish(post, failedDelivery("no HTTP client", curl_multi_strerror(added), Retry::kMayPass));
    return;
  }
  post.running = true;
}

void WechatHttpsTransport::finish(Post& post, std::expected<HttpAnswer, DeliveryFailure> answer) {
  if (post.running) curl_multi_remove_handle(multi_.get(), post.easy.get());
  post.running = false;
  if (!answer) {
    DeliveryFailure& failed = answer.error();
    failed.text.insert(0, where_);
    replaceAll(failed.text, post.token, "********");
    replaceAll(failed.text, post.escapedToken, "********");
  }
  // No token outlives the post that carried it.
  post.token.clear();
  post.escapedToken.clear();
  post.unsent = {};
  completed_.push_back({post.id, std::move(answer)});
}

void WechatHttpsTransport::collectFinishedTransfers() {
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Post* post = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &post);
    if (post == nullptr || !post->running) continue;
    const CURLcode result = message->data.result;
    const bool stoppedOnPurpose =
        result == CURLE_WRITE_ERROR && (post->stoppedOnStatus || post->stoppedOnLength);
    if (result != CURLE_OK && !stoppedOnPurpose) {
      std::string detail =
          post->errorText[0] != '\0' ? post->errorText.data() : curl_easy_strerror(result);
      if (post->requestWentOut(result)) {
        finish(*post, failedDelivery(kNoAnswer,
                                     std::string(kNoAnswer) +
                                         "; the message may have been delivered (" + detail + ")",
                                     Retry::kUncertain));
      } else {
        finish(*post, transferFailure(result, std::move(detail)));
      }
      continue;
    }
    curl_easy_getinfo(post->easy.get(), CURLINFO_RESPONSE_CODE, &post->answer.status);
    finish(*post, std::move(post->answer));
  }
}

int WechatHttpsTransport::onSocket(CURL*, curl_socket_t fd, int what, void* self,
                                   void* socketData) {
  auto* transport = static_cast<WechatHttpsTransport*>(self);
  const int epoll = transport->epoll_.get();
  // libcurl keeps a pointer of ours beside each socket: set while the socket is in the watched
  // set, so that each change costs one call, not a failed one and another.
  if (what == CURL_POLL_REMOVE) {
    if (socketData != nullptr) {
      // The socket may already be closed, which took it out of the set by itself.
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
      curl_multi_assign(transport->multi_.get(), fd, nullptr);
    }
    return 0;
  }
  epoll_event event{};
  event.events =
      ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
  event.data.fd = fd;
  if (socketData == nullptr ||
      (::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT)) {
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    curl_multi_assign(transport->multi_.get(), fd, transport);
  }
  return 0;
}

int WechatHttpsTransport::onTimer(CURLM*, long milliseconds, void* self) {
  auto* transport = static_cast<WechatHttpsTransport*>(self);
  if (milliseconds < 0) {
    transport->curlTimer_.reset();
  } else {
    transport->curlTimer_ = Clock::now() + std::chrono::milliseconds(milliseconds);
  }
  return 0;
}

void WechatHttpsTransport::watchWakeFd(int wakeFd) {
  if (wakeFd == watchedWakeFd_) return;
  if (watchedWakeFd_ >= 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, watchedWakeFd_, nullptr);
  watchedWakeFd_ = -1;
  if (wakeFd < 0) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wakeFd;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeFd, &event) == 0) watchedWakeFd_ = wakeFd;
}

WechatHttpsTransport::Clock::time_point WechatHttpsTransport::enforceLimits(
    Clock::time_point now, Clock::time_point until) {
  for (const auto& post : posts_) {
    if (!post->running) continue;
    Post::Limit limit = post->currentLimit(now);
    if (now > limit.at) {
      finish(*post, failedDelivery(limit.cause, std::move(limit.text), limit.retry));
      continue;
    }
    until = std::min(until, limit.at);
  }
  return until;
}

std::vector<WechatTransport::Completion> WechatHttpsTransport::wait(Clock::time_point deadline,
                                                                    int wakeFd) {
  return epoll_.valid() ? waitForSockets(deadline, wakeFd) : waitLookingAtEach(deadline, wakeFd);
}

std::vector<WechatTransport::Completion> WechatHttpsTransport::waitLookingAtEach(
    Clock::time_point deadline, int wakeFd) {
  for (;;) {
    if (multi_) {
      int running = 0;
      if (const CURLMcode performed = curl_multi_perform(multi_.get(), &running);
          performed != CURLM_OK) {
        for (const auto& post : posts_) {
          if (post->running) {
            finish(*post,
                   failedDelivery(kNoAnswer, curl_multi_strerror(performed), Retry::kUncertain));
          }
        }
      }
      collectFinishedTransfers();
    }
    // Each post under way is held to the limit of the stage it is in; the sleep below ends at
    // the nearest of them.
    const Clock::time_point now = Clock::now();
    const Clock::time_point wakeUp = enforceLimits(now, deadline);
    if (!completed_.empty()) return std::exchange(completed_, {});
    if (now >= deadline) return {};

    const int timeout = pollTimeout(now, wakeUp);
    curl_waitfd extra{.fd = wakeFd, .events = CURL_WAIT_POLLIN, .revents = 0};
    const unsigned extraCount = wakeFd >= 0 ? 1 : 0;
    if (multi_) {
      curl_multi_poll(multi_.get(), extraCount > 0 ? &extra : nullptr, extraCount, timeout,
                      nullptr);
    } else {
      // Nothing can be under way: only the wake-up and the deadline are waited for.
      pollfd wake{.fd = wakeFd, .events = POLLIN, .revents = 0};
      ::poll(&wake, extraCount, timeout);
      if ((wake.revents & POLLIN) != 0) extra.revents = CURL_WAIT_POLLIN;
    }
    if ((extra.revents & CURL_WAIT_POLLIN) != 0) return std::exchange(completed_, {});
  }
}

std::vector<WechatTransport::Completion> WechatHttpsTransport::waitForSockets(
    Clock::time_point deadline, int wakeFd) {
  constexpr int kEventsAtOnce = 64;
  watchWakeFd(wakeFd);
  std::array<epoll_event, kEventsAtOnce> events;
  for (;;) {
    collectFinishedTransfers();
    // As above; the sleep also ends at libcurl's own timer.
    const Clock::time_point now = Clock::now();
    Clock::time_point wakeUp = enforceLimits(now, deadline);
    if (!completed_.empty()) return std::exchange(completed_, {});
    if (now >= deadline) return {};
    int running = 0;
    if (curlTimer_ && *curlTimer_ <= now) {
      // libcurl wants to act now (a post just added, say): no need to ask the kernel first. It
      // sets its next timeout, if it wants one, while it acts on this one.
      curlTimer_.reset();
      curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
      continue;
    }
    if (curlTimer_) wakeUp = std::min(wakeUp, *curlTimer_);

    const int ready =
        ::epoll_wait(epoll_.get(), events.data(), kEventsAtOnce, pollTimeout(now, wakeUp));
    bool woken = false;
    for (int i = 0; i < ready; ++i) {
      const epoll_event& event = events[static_cast<std::size_t>(i)];
      if (event.data.fd == watchedWakeFd_) {
        woken = true;
        continue;
      }
      int mask = 0;
      if ((event.events & EPOLLIN) != 0) mask |= CURL_CSELECT_IN;
      if ((event.events & EPOLLOUT) != 0) mask |= CURL_CSELECT_OUT;
      if ((event.events & (EPOLLERR | EPOLLHUP)) != 0) mask |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi_.get(), event.data.fd, mask, &running);
    }
    if (curlTimer_ && Clock::now() >= *curlTimer_) {
      curlTimer_.reset();
      curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    }
    if (woken) {
      collectFinishedTransfers();
      return std::exchange(completed_, {});
    }
  }
}

}  // namespace notifier
