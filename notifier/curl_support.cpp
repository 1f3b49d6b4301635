/*
 * Sets up libcurl and its easy handles, points certificate checks at the system's authorities, and
 * percent-encodes text for URL queries.
 */
#include "notifier/curl_support.h"

#include <cstdlib>

#include "notifier/version.h"
#include "util/hex.h"

namespace notifier {

// Must succeed before the first handle is made, and should run while the process has a single
// thread.
bool initialiseCurl() {
  return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

std::string userAgent() {
  return std::string("notifier/") + kVersion;
}

// The result holds null when curl_easy_init fails, so check it before setting options.
CurlHandle makeCurlHandle() {
  return CurlHandle(curl_easy_init(), &curl_easy_cleanup);
}

void trustSystemAuthorities(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // An unset or empty variable leaves libcurl's default in place.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAPATH, dir);
  }
}

void appendQueryValue(std::string& out, std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would otherwise be negative.
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      // Works byte by byte: a space becomes %20, and a UTF-8 "é" becomes %C3%A9.
      out.push_back('%');
      util::appendHexByte(out, b, util::LetterCase::kUpper);
    }
  }
}

}  // namespace notifier
