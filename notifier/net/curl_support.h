// What every libcurl user in the program shares: ownership of the C handles, one-time global
// set-up, and the certificate authorities that TLS peers are verified against.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "notifier/base/environment.h"
#include "notifier/base/stop_request.h"

namespace notifier {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using CurlHeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using CurlMultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// Initialises libcurl for the process. Call once, before any other thread could exist and before
// any handle is made. Returns false when libcurl cannot be initialised.
bool initialiseCurl();

// The program's product text for the User-Agent header: "notifier/<version>".
std::string userAgent();

// A fresh easy handle; nullptr only when out of memory.
CurlHandle makeCurlHandle();

// Why a transfer failed: the handle's error buffer when libcurl wrote one (it names the host and
// the cause, never the URL's query), else the words for `result`.
std::string curlFailureText(CURLcode result, const char* errorBuffer);

// The certificate authorities that TLS peers are verified against: the system's bundle, or the
// bundle in SSL_CERT_FILE and the hashed directory in SSL_CERT_DIR when those are set, the
// convention OpenSSL programs follow and libcurl does not apply by itself. Empty: the system's
// bundle (libcurl's CA file), and no directory.
struct TrustedAuthorities {
  std::string file;
  std::string directory;
};

// Reads SSL_CERT_FILE and SSL_CERT_DIR; an empty variable counts as unset. Never fails.
TrustedAuthorities trustedAuthoritiesFrom(const EnvironmentLookup& lookup);

// The authorities in words for an operator: "the bundle in SSL_CERT_FILE (<file>)" or "the
// system's bundle (<libcurl's CA file>)", followed by " and the directory in SSL_CERT_DIR (<dir>)"
// when one is set. Never fails.
std::string authoritiesText(const TrustedAuthorities& authorities);

// Verifies TLS peers of `handle` (certificate and host name) against `authorities`.
void verifyPeersAgainst(CURL* handle, const TrustedAuthorities& authorities);

// Performs the transfer of `easy` as curl_easy_perform does, through a multi handle of its own
// that also watches `stop`'s wake descriptor: once `stop` is asked for, the transfer is given up
// at once and CURLE_ABORTED_BY_CALLBACK returned. Without a wake descriptor, `stop` is asked at
// least every 100 ms. Never throws.
CURLcode performUnlessStopped(CURL* easy, const StopRequest& stop);

// Appends `text` to `out` for use as a URL query value: unreserved characters (letters, digits,
// "-._~") as they stand, every other byte percent-encoded, so the value can change neither the
// path nor the other query parameters, nor break the request line.
void appendQueryValue(std::string& out, std::string_view text);

}  // namespace notifier
