#include "notifier/net/curl_support.h"

#include "notifier/version.h"
#include "util/hex.h"

namespace notifier {

bool initialiseCurl() {
  return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

std::string userAgent() {
  return std::string("notifier/") + kVersion;
}

CurlHandle makeCurlHandle() {
  return CurlHandle(curl_easy_init(), &curl_easy_cleanup);
}

TrustedAuthorities trustedAuthoritiesFrom(const EnvironmentLookup& lookup) {
  return TrustedAuthorities{.file = lookup("SSL_CERT_FILE").value_or(""),
                            .directory = lookup("SSL_CERT_DIR").value_or("")};
}

void verifyPeersAgainst(CURL* handle, const TrustedAuthorities& authorities) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl keeps copies of both texts.
  if (!authorities.file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, authorities.file.c_str());
  // Without a directory of its own, none: libcurl then loads the authorities' file once and
  // shares it between the connections of a multi handle. A directory, the default one its build
  // may name included, makes it load the file afresh for every new connection (tens of
  // milliseconds and most of a mebibyte each for the system's bundle); the system's directory and
  // bundle hold the same authorities.
  curl_easy_setopt(handle, CURLOPT_CAPATH,
                   authorities.directory.empty() ? nullptr : authorities.directory.c_str());
}

void appendQueryValue(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      util::appendHexByte(out, b, util::LetterCase::kUpper);
    }
  }
}

}  // namespace notifier
