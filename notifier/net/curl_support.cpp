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

std::string curlFailureText(CURLcode result, const char* errorBuffer) {
  return errorBuffer[0] != '\0' ? std::string(errorBuffer)
                                : std::string(curl_easy_strerror(result));
}

TrustedAuthorities trustedAuthoritiesFrom(const EnvironmentLookup& lookup) {
  return TrustedAuthorities{.file = lookup("SSL_CERT_FILE").value_or(""),
                            .directory = lookup("SSL_CERT_DIR").value_or("")};
}

std::string authoritiesText(const TrustedAuthorities& authorities) {
  std::string text;
  if (!authorities.file.empty()) {
    text = "the bundle in SSL_CERT_FILE (" + authorities.file + ")";
  } else {
    // The file libcurl was built to trust when told nothing else.
    const CurlHandle probe = makeCurlHandle();
    char* builtIn = nullptr;
    if (probe) curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &builtIn);
    text = "the system's bundle";
    if (builtIn != nullptr) text.append(" (").append(builtIn).append(")");
  }
  if (!authorities.directory.empty()) {
    text.append(" and the directory in SSL_CERT_DIR (").append(authorities.directory).append(")");
  }
  return text;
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

CURLcode performUnlessStopped(CURL* easy, const StopRequest& stop) {
  if (!stop.requested) return curl_easy_perform(easy);
  // Without a descriptor to wake it, the wait is cut into slices short enough for a stop to be
  // seen soon after it is asked.
  constexpr int kSliceWithoutWakeFd = 100;
  constexpr int kSliceWithWakeFd = 1000;
  const CurlMultiHandle multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (bool done = false; !done;) {
    if (stop.asked()) break;
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    curl_waitfd wake{.fd = stop.wakeFd, .events = CURL_WAIT_POLLIN, .revents = 0};
    const bool watching = stop.wakeFd >= 0;
    curl_multi_poll(multi.get(), watching ? &wake : nullptr, watching ? 1 : 0,
                    watching ? kSliceWithWakeFd : kSliceWithoutWakeFd, nullptr);
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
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
