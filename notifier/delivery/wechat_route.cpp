/*
 * Works out how requests get to WeChat and tests whether that way is open. httpsRouteFrom gathers
 * the proxy and the authorities into an HttpsRoute, and configureForWechat puts such a route on a
 * curl handle. checkWechatConnection makes either one connection (connectOnce) or one for each
 * address that the name lookup gave (tryEachAddress). Both prepare their handles through
 * configureConnectOnly, which ends in configureForWechat, so a check runs under the same route,
 * certificate and time settings as any other handle set up there.
 */
#include "notifier/delivery/wechat_route.h"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "notifier/net/name_lookup.h"

namespace notifier {
namespace {

// A variable that is set but empty falls through to the fallback just as an unset one does; when
// neither has text the result is empty.
std::string firstSet(const EnvironmentLookup& lookup, const char* name, const char* fallback) {
  std::string value = lookup(name).value_or("");
  return value.empty() ? lookup(fallback).value_or("") : value;
}

bool isAddress(const std::string& host) {
  in6_addr bytes{};
  return ::inet_pton(AF_INET, host.c_str(), &bytes) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &bytes) == 1;
}

// "; WeChat's certificate is checked against ..." after a failure to verify it, else nothing.
std::string authoritiesNote(CURLcode result, const HttpsRoute& route) {
  // Any other result, CURLE_OK included, adds nothing, so callers may append the note without
  // testing first.
  if (result != CURLE_PEER_FAILED_VERIFICATION && result != CURLE_SSL_CACERT_BADFILE) return {};
  // "unable to get local issuer certificate" does not say which authorities were asked.
  return "; WeChat's certificate is checked against " + authoritiesText(route.authorities);
}

// A TLS connection to WeChat as a post would make it, closed again before any request.
void configureConnectOnly(CURL* easy, const std::string& apiBase, const HttpsRoute& route,
                          char* errorText) {
  const std::string url = apiBase + "/";
  // libcurl copies the URL, so the local string may go when this returns. The error buffer is not
  // copied and has to outlive the transfer.
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Connection and TLS handshake only: no request goes out.
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  configureForWechat(easy, route, errorText);
}

std::expected<void, std::string> connectOnce(const std::string& apiBase, const HttpsRoute& route) {
  const CurlHandle easy = makeCurlHandle();
  if (!easy) return std::unexpected(std::string("the HTTP client could not be made"));
  std::array<char, CURL_ERROR_SIZE> errorText{};
  configureConnectOnly(easy.get(), apiBase, route, errorText.data());
  if (const CURLcode result = curl_easy_perform(easy.get()); result != CURLE_OK) {
    return std::unexpected(curlFailureText(result, errorText.data()) +
                           authoritiesNote(result, route));
  }
  return {};
}

// One address's connection: to that address, WeChat's name still the one its certificate must
// carry.
struct AddressAttempt {
  // Kept in brackets for IPv6, the form that a CURLOPT_CONNECT_TO rule needs to tell the address's
  // colons from its own.
  std::string address;  // "127.0.0.1", "[::1]"
  CurlHandle easy{nullptr, &curl_easy_cleanup};
  CurlHeaderList connectTo{nullptr, &curl_slist_free_all};
  std::array<char, CURL_ERROR_SIZE> errorText{};
  CURLcode result = CURLE_OK;
};

std::string addressOnly(const SocketAddress& address) {
  const std::string text = address.text();
  return text.substr(0, text.rfind(':'));
}

// Connects to every address at once and waits for all of them, each within the limits of a post.
std::expected<WechatReach, std::string> tryEachAddress(const std::string& apiBase,
                                                       const HttpsRoute& route,
                                                       const HostAndPort& server,
                                                       const std::vector<SocketAddress>& found) {
  const CurlMultiHandle multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi) return std::unexpected(std::string("the HTTP client could not be made"));
  // libcurl holds raw pointers to each attempt and its error buffer; on the heap they stay put
  // while the vector grows.
  std::vector<std::unique_ptr<AddressAttempt>> attempts;
  for (const SocketAddress& address : found) {
    auto attempt = std::make_unique<AddressAttempt>();
    attempt->address = addressOnly(address);
    attempt->easy = makeCurlHandle();
    const std::string port = std::to_string(server.port);
    // The form is host:port:address:port. For host h, port 443 and address [::1] the rule is
    // "h:443:[::1]:443": the URL still says h, so the certificate is checked for h, while the
    // socket goes to [::1].
    const std::string rule = server.host + ":" + port + ":" + attempt->address + ":" + port;
    attempt->connectTo.reset(curl_slist_append(nullptr, rule.c_str()));
    if (!attempt->easy || !attempt->connectTo) {
      return std::unexpected(std::string("the HTTP client could not be made"));
    }
    configureConnectOnly(attempt->easy.get(), apiBase, route, attempt->errorText.data());
    // libcurl does not copy this list, so the attempt owns it for as long as the transfer runs.
    curl_easy_setopt(attempt->easy.get(), CURLOPT_CONNECT_TO, attempt->connectTo.get());
    // Lets the completion message, which carries only the easy handle, lead back to its attempt.
    curl_easy_setopt(attempt->easy.get(), CURLOPT_PRIVATE, attempt.get());
    curl_multi_add_handle(multi.get(), attempt->easy.get());
    attempts.push_back(std::move(attempt));
  }
  // Drives all transfers on this one thread; `running` reaches zero once each has connected or
  // failed.
  int running = 0;
  do {
    curl_multi_perform(multi.get(), &running);
    // Woken at least every second, so that libcurl sees its limits come.
    if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  } while (running > 0);
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    AddressAttempt* attempt = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &attempt);
    if (message->msg == CURLMSG_DONE && attempt != nullptr) attempt->result = message->data.result;
  }
  WechatReach reach;
  std::string failures;
  // Despite its name it records only certificate failures, so that the note on authorities is
  // added once, after all the addresses' texts.
  CURLcode lastFailure = CURLE_OK;
  for (const auto& attempt : attempts) {
    curl_multi_remove_handle(multi.get(), attempt->easy.get());
    if (attempt->result == CURLE_OK) {
      reach.answered.push_back(attempt->address);
      continue;
    }
    std::string text = curlFailureText(attempt->result, attempt->errorText.data());
    // The text is copied into `failures` here before it is moved into `unanswered` below; the
    // order matters.
    failures += (failures.empty() ? "" : "; ") + attempt->address + ": " + text;
    if (attempt->result == CURLE_PEER_FAILED_VERIFICATION ||
        attempt->result == CURLE_SSL_CACERT_BADFILE) {
      lastFailure = attempt->result;
    }
    reach.unanswered.push_back({attempt->address, std::move(text)});
  }
  // One address that answered makes the whole check succeed; the others are still listed in
  // `unanswered`.
  if (reach.answered.empty()) {
    // With a single address its prefix is dropped. front() exists here, since the one attempt did
    // not answer.
    if (attempts.size() == 1) failures = reach.unanswered.front().text;
    return std::unexpected(failures + authoritiesNote(lastFailure, route));
  }
  return reach;
}

}  // namespace

HttpsRoute httpsRouteFrom(const EnvironmentLookup& lookup) {
  return HttpsRoute{
      .proxy = firstSet(lookup, "HTTP_PROXY", "http_proxy"),
      .noProxy = firstSet(lookup, "NO_PROXY", "no_proxy"),
      .authorities = trustedAuthoritiesFrom(lookup),
  };
}

void configureForWechat(CURL* easy, const HttpsRoute& route, char* errorText) {
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads of the
  // process.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  verifyPeersAgainst(easy, route.authorities);
  // libcurl keeps copies of both texts.
  curl_easy_setopt(easy, CURLOPT_PROXY, route.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, route.noProxy.c_str());
  // libcurl's connect timeout covers name lookup, connection and TLS handshake together, hence the
  // sum: 30 s + 10 s = 40000 ms.
  curl_easy_setopt(
      easy, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::milliseconds(kWechatConnectTimeout + kWechatHandshakeTimeout).count()));
}

std::optional<HostAndPort> wechatServerOf(std::string_view apiBase) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::uint16_t kHttpsPort = 443;
  if (!apiBase.starts_with(kHttps)) return std::nullopt;
  return parseHostAndPort(apiBase.substr(kHttps.size()), kHttpsPort);
}

std::expected<WechatReach, std::string> checkWechatConnection(const std::string& apiBase,
                                                              const HttpsRoute& route) {
  const std::optional<HostAndPort> server = wechatServerOf(apiBase);
  // One plain attempt is made when there are no addresses to try one by one: the proxy makes the
  // connection, the host is already an address, or the base could not be parsed, in which case
  // libcurl gets the URL as it stands.
  if (!route.proxy.empty() || !server || isAddress(server->host)) {
    if (auto connected = connectOnce(apiBase, route); !connected) {
      return std::unexpected(std::move(connected.error()));
    }
    return WechatReach{};
  }
  ServerAddresses addresses(*server);
  std::expected<std::vector<SocketAddress>, std::string> found =
      addresses.get(std::chrono::steady_clock::now() + kWechatConnectTimeout);
  if (!found) return std::unexpected(std::move(found.error()));
  // Without this, tryEachAddress would find no attempt that answered and fail with an empty text.
  if (found->empty()) return std::unexpected("no address for " + server->host);
  return tryEachAddress(apiBase, route, *server, *found);
}

}  // namespace notifier
