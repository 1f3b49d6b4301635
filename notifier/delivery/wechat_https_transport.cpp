#include "notifier/delivery/wechat_https_transport.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "notifier/net/curl_support.h"

namespace notifier {
namespace {

using Clock = std::chrono::steady_clock;
using CurlMultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

constexpr std::string_view kSendPath = "/cgi-bin/message/custom/send?access_token=";
constexpr const char* kWechatUnreachable = "WeChat unreachable";
constexpr const char* kTlsFailed = "no TLS connection to WeChat";
// Longest wait between two looks at the limits while nothing happens on the connection.
constexpr std::chrono::milliseconds kPollSlice{50};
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

// What a failed transfer has in common with others of its kind, for the run's summary.
std::string causeOf(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return kWechatUnreachable;
    case CURLE_PEER_FAILED_VERIFICATION:
      return "WeChat's certificate not trusted";
    case CURLE_SSL_CONNECT_ERROR:
      return kTlsFailed;
    default:
      return "no answer from WeChat";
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

// True when some of the request's body went out before the transfer failed: WeChat may have acted
// on it. libcurl refuses to send such a request a second time (the body cannot be rewound).
bool requestWentOut(CURL* easy, CURLcode result) {
  if (result == CURLE_SEND_FAIL_REWIND) return true;
  curl_off_t uploaded = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  return uploaded > 0;
}

std::chrono::microseconds timeInfo(CURL* easy, CURLINFO info) {
  curl_off_t value = 0;
  curl_easy_getinfo(easy, info, &value);
  return std::chrono::microseconds(value);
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

struct WechatHttpsTransport::Curl {
  // The sockets opened during the current transfer and still open. libcurl's own connect time
  // covers TCP and TLS together, so the end of the TCP connect is read off these sockets.
  // Declared first so that it is destroyed last: cleaning up the multi handle closes the
  // connections it still keeps, through closeSocket, which updates this list.
  std::vector<curl_socket_t> newSockets;
  CurlMultiHandle multi{nullptr, &curl_multi_cleanup};
  CurlHandle easy{nullptr, &curl_easy_cleanup};
  CurlHeaderList headers{nullptr, &curl_slist_free_all};
  std::array<char, CURL_ERROR_SIZE> errorText{};

  static curl_socket_t openSocket(void* self, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<Curl*>(self)->newSockets.push_back(fd);
    return fd;
  }

  static int closeSocket(void* self, curl_socket_t fd) {
    std::erase(static_cast<Curl*>(self)->newSockets, fd);
    return ::close(fd);
  }

  // True when one of the sockets opened for this transfer has finished its TCP connect.
  bool newConnectionMade() const {
    return std::ranges::any_of(newSockets, [](curl_socket_t fd) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    });
  }
};

// What one request collects while it runs.
struct WechatHttpsTransport::Transfer {
  CURL* easy = nullptr;
  HttpAnswer answer;
  bool stoppedOnStatus = false;  // the status was not 200: the body is left unread
  bool stoppedOnLength = false;  // the body passed kMaxAnswerBytes: the rest is left unread
  std::string_view unsent;       // the part of the request body libcurl has not taken yet

  // Hands the request body to libcurl. libcurl sends a request again by itself when a kept
  // connection ends without an answer, rewinding the body; a body given this way, with no means
  // to rewind it, makes that impossible once any of it went out: WeChat may have taken the
  // message, and a second post could reach the follower twice. A request whose body never went
  // out is still sent again on a fresh connection, at no cost.
  static std::size_t onBodyWanted(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const std::size_t n = std::min(size * count, transfer->unsent.size());
    std::copy_n(transfer->unsent.data(), n, buffer);
    transfer->unsent.remove_prefix(n);
    return n;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    // A new status line (after a 100 Continue, say) replaces the one before.
    if (line.starts_with("HTTP/")) {
      while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
      const std::size_t blank = line.find(' ');
      transfer->answer.statusText =
          blank == std::string_view::npos ? std::string() : std::string(line.substr(blank + 1));
    }
    return size * count;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      transfer->stoppedOnStatus = true;
      return 0;  // stops the transfer
    }
    const std::size_t room = kMaxAnswerBytes - transfer->answer.body.size();
    if (size * count > room) {
      transfer->answer.body.append(data, room);
      transfer->stoppedOnLength = true;
      return 0;
    }
    transfer->answer.body.append(data, size * count);
    return size * count;
  }
};

WechatHttpsTransport::WechatHttpsTransport(std::string apiBase, const HttpsRoute& route)
    : where_("WeChat " + apiBase + ": "),
      sendUrlPrefix_(apiBase + std::string(kSendPath)),
      curl_(std::make_unique<Curl>()) {
  curl_->multi.reset(curl_multi_init());
  curl_->easy = makeCurlHandle();
  CURL* easy = curl_->easy.get();
  if (!curl_->multi || !easy) return;

  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  // No "Expect: 100-continue" for larger bodies: it would hold every such post back until the
  // server answers it or a second passes.
  if (headers != nullptr) headers = curl_slist_append(headers, "Expect:");
  curl_->headers.reset(headers);

  // The connect limit there is a backstop only: perform() holds the connection and the handshake
  // to their own limits.
  reachWechat(easy, route, curl_->errorText.data());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent().c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, curl_->headers.get());
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Curl::openSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, curl_.get());
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Curl::closeSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, curl_.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::onBodyWanted);
}

WechatHttpsTransport::~WechatHttpsTransport() = default;

std::expected<HttpAnswer, DeliveryFailure> WechatHttpsTransport::post(std::string_view token,
                                                                      std::string_view body) {
  CURL* easy = curl_->easy.get();
  if (!curl_->multi || !easy || !curl_->headers) {
    return failedDelivery("no HTTP client", where_ + "the HTTP client could not be made");
  }
  // The token comes from another process: escaped, it can only ever be the query's one value.
  std::string escaped;
  appendQueryValue(escaped, token);
  const std::string url = sendUrlPrefix_ + escaped;

  Transfer transfer{.easy = easy, .answer = {}, .unsent = body};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);

  std::expected<void, DeliveryFailure> performed = perform(transfer);
  // `transfer` ends with this call; the handle is kept for the next request.
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);
  if (!performed) {
    DeliveryFailure failed = std::move(performed.error());
    failed.text.insert(0, where_);
    replaceAll(failed.text, token, "********");
    replaceAll(failed.text, escaped, "********");
    return std::unexpected(std::move(failed));
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.answer.status);
  return std::move(transfer.answer);
}

std::expected<void, DeliveryFailure> WechatHttpsTransport::perform(Transfer& transfer) {
  CURLM* multi = curl_->multi.get();
  CURL* easy = transfer.easy;
  curl_->errorText[0] = '\0';
  if (const CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
    return failedDelivery("no HTTP client", curl_multi_strerror(added));
  }
  // Removing the handle also ends a transfer that is cut short, closing its connection.
  struct Membership {
    CURLM* multi;
    CURL* easy;
    ~Membership() { curl_multi_remove_handle(multi, easy); }
  } const membership{multi, easy};

  // The easy interface bounds connection and handshake together only; separate limits need a
  // look at the transfer's progress between rounds, which only the multi interface allows.
  const Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> tcpConnected;
  curl_->newSockets.clear();
  for (;;) {
    int running = 0;
    if (const CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
      return failedDelivery("no answer from WeChat", curl_multi_strerror(performed));
    }
    if (running == 0) break;

    const Clock::time_point now = Clock::now();
    // Counted from the start of the transfer; 0 until the request is about to go out, on a new
    // connection and on a kept one alike.
    const std::chrono::microseconds requestReady = timeInfo(easy, CURLINFO_PRETRANSFER_TIME_T);
    if (requestReady.count() > 0) {
      if (now - (started + requestReady) > kWechatAnswerTimeout) {
        return failedDelivery("no answer from WeChat",
                              "no answer within " + std::to_string(kWechatAnswerTimeout.count()) +
                                  " s; the message may have been delivered");
      }
    } else if (tcpConnected || curl_->newConnectionMade()) {
      if (!tcpConnected) tcpConnected = now;
      if (now - *tcpConnected > kWechatHandshakeTimeout) {
        return failedDelivery(std::string(kTlsFailed),
                              "TLS handshake not done within " +
                                  std::to_string(kWechatHandshakeTimeout.count()) + " s");
      }
    } else if (now - started > kWechatConnectTimeout) {
      return failedDelivery(
          std::string(kWechatUnreachable),
          "no connection within " + std::to_string(kWechatConnectTimeout.count()) + " s");
    }

    curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollSlice.count()), nullptr);
  }

  CURLcode result = CURLE_OK;
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
  }
  const bool stoppedOnPurpose =
      result == CURLE_WRITE_ERROR && (transfer.stoppedOnStatus || transfer.stoppedOnLength);
  if (result != CURLE_OK && !stoppedOnPurpose) {
    std::string detail =
        curl_->errorText[0] != '\0' ? curl_->errorText.data() : curl_easy_strerror(result);
    if (requestWentOut(easy, result)) {
      return failedDelivery(
          "no answer from WeChat",
          "no answer from WeChat; the message may have been delivered (" + detail + ")");
    }
    return failedDelivery(causeOf(result), std::move(detail));
  }
  return {};
}

}  // namespace notifier
