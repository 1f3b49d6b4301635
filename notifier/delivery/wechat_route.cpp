#include "notifier/delivery/wechat_route.h"

#include <array>

namespace notifier {
namespace {

std::string firstSet(const EnvironmentLookup& lookup, const char* name, const char* fallback) {
  std::string value = lookup(name).value_or("");
  return value.empty() ? lookup(fallback).value_or("") : value;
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
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  verifyPeersAgainst(easy, route.authorities);
  // libcurl keeps copies of both texts.
  curl_easy_setopt(easy, CURLOPT_PROXY, route.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, route.noProxy.c_str());
  curl_easy_setopt(
      easy, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::milliseconds(kWechatConnectTimeout + kWechatHandshakeTimeout).count()));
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
  configureForWechat(easy.get(), route, errorText.data());
  if (const CURLcode result = curl_easy_perform(easy.get()); result != CURLE_OK) {
    std::string text = curlFailureText(result, errorText.data());
    // "unable to get local issuer certificate" does not say which authorities were asked.
    if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE) {
      text += "; WeChat's certificate is checked against " + authoritiesText(route.authorities);
    }
    return std::unexpected(std::move(text));
  }
  return {};
}

}  // namespace notifier
