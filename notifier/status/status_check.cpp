#include "notifier/status/status_check.h"

#include <memory>
#include <optional>
#include <utility>

namespace notifier {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStatusPath = "/user/update/?oid=";

// What the callbacks of one transfer learn about it.
struct Transfer {
  CURL* handle = nullptr;
  std::optional<Clock::time_point> connectedAt;
  bool headersComplete = false;
  bool headersTimedOut = false;
};

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307;
}

// The status is known once the headers of a final (non-1xx) answer are in. Refusing the blank line
// that ends them stops the transfer there, so the body is never read and a body that never ends
// cannot hold the run.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      transfer->headersComplete = true;
      return 0;
    }
  }
  return line.size();
}

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// Called once the connection is made, just before the request goes out.
int onConnected(void* userdata, char*, char*, int, int) {
  static_cast<Transfer*>(userdata)->connectedAt = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(userdata);
  if (transfer->connectedAt && Clock::now() - *transfer->connectedAt > kStatusHeadersTimeout) {
    transfer->headersTimedOut = true;
    return 1;
  }
  return 0;
}

// Every connection the check opens, redirects included, is looked up and made within `timeout`.
// Quick exit: a name lookup that hangs past the limit must not hold the process when the handle
// goes away.
void dialTimeout(CURL* hclient) {
  curl_easy_setopt(hclient, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(timeout).count()));
  curl_easy_setopt(hclient, CURLOPT_QUICK_EXIT, 1L);
}

void configure(CURL* hclient, Transfer& transfer, char* errorBuffer,
               const TrustedAuthorities& authorities) {
  dialTimeout(hclient);
  curl_easy_setopt(hclient, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(hclient, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(hclient, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(hclient, CURLOPT_PROTOCOLS_STR, "http,https");
  // An empty proxy keeps libcurl from reading proxy settings from the environment.
  curl_easy_setopt(hclient, CURLOPT_PROXY, "");
  curl_easy_setopt(hclient, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(hclient, CURLOPT_USERAGENT, userAgent().c_str());
  curl_easy_setopt(hclient, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(hclient, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(hclient, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(hclient, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(hclient, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(hclient, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(hclient, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(hclient, CURLOPT_NOPROGRESS, 0L);
  verifyPeersAgainst(hclient, authorities);
}

// Headers in the order the server expects: Host and User-Agent come first from libcurl itself,
// its default Accept is dropped, then Referer (only after a redirect from a plain-http URL) and
// Accept-Encoding.
CurlHeaderList requestHeaders(const std::optional<std::string>& referer) {
  curl_slist* list = curl_slist_append(nullptr, "Accept:");
  if (referer) list = curl_slist_append(list, ("Referer: " + *referer).c_str());
  list = curl_slist_append(list, "Accept-Encoding: gzip");
  return CurlHeaderList(list, &curl_slist_free_all);
}

std::string urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string result(text);
  curl_free(text);
  return result;
}

// Resolves the redirect answer's Location against the URL that got it.
std::expected<std::string, std::string> redirectTarget(CURL* hclient, const std::string& current,
                                                       long code) {
  const std::string what = "redirect " + std::to_string(code);
  curl_header* location = nullptr;
  if (curl_easy_header(hclient, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK ||
      location == nullptr || location->value == nullptr || location->value[0] == '\0') {
    return std::unexpected(what + " without a Location");
  }
  CurlUrl url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, current.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(what + ": cannot resolve its Location");
  }
  if (const CURLUcode rc =
          curl_url_set(url.get(), CURLUPART_URL, location->value, CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return std::unexpected(what + " to an invalid Location: " + curl_url_strerror(rc));
  }
  const std::string scheme = urlPart(url.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(what + " to a scheme other than http and https");
  }
  std::string target = urlPart(url.get(), CURLUPART_URL);
  if (target.empty()) return std::unexpected(what + ": cannot resolve its Location");
  return target;
}

std::string noAnswerReason(CURLcode rc, const Transfer& transfer, const char* errorBuffer) {
  if (transfer.headersTimedOut) {
    return "no status line and headers within " + std::to_string(kStatusHeadersTimeout.count()) +
           " s of connecting";
  }
  std::string reason = curl_easy_strerror(rc);
  if (errorBuffer[0] != '\0') reason += std::string(": ") + errorBuffer;
  return reason;
}

// `url` as StatusAnswer::endedAt shows it; the URL's own text up to its query when it cannot be
// taken apart.
std::string whereText(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parts(curl_url(), curl_url_cleanup);
  if (!parts || curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return url.substr(0, url.find_first_of("?#"));
  }
  std::string text;
  for (const auto& [part, before] :
       {std::pair{CURLUPART_SCHEME, ""}, std::pair{CURLUPART_HOST, "://"},
        std::pair{CURLUPART_PORT, ":"}, std::pair{CURLUPART_PATH, ""}}) {
    char* value = nullptr;
    if (curl_url_get(parts.get(), part, &value, 0) == CURLUE_OK && value != nullptr) {
      text.append(before).append(value);
    }
    curl_free(value);
  }
  return text;
}

}  // namespace

std::expected<StatusAnswer, std::string> checkStatus(const HostAndPort& server,
                                                     std::string_view firstOid,
                                                     const TrustedAuthorities& authorities,
                                                     const StopRequest& stop) {
  const std::string context = "status check of " + server.authority() + ": ";
  CurlHandle hclient = makeCurlHandle();
  if (!hclient) return std::unexpected(context + "cannot make an HTTP client");

  Transfer transfer;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  configure(hclient.get(), transfer, errorBuffer, authorities);

  std::string url = "http://" + server.urlAuthority() + std::string(kStatusPath);
  appendQueryValue(url, firstOid);
  std::optional<std::string> referer;

  for (int request = 1;; ++request) {
    const CurlHeaderList headers = requestHeaders(referer);
    curl_easy_setopt(hclient.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(hclient.get(), CURLOPT_HTTPHEADER, headers.get());
    transfer = Transfer{};
    transfer.handle = hclient.get();
    errorBuffer[0] = '\0';

    const CURLcode rc = performUnlessStopped(hclient.get(), stop);
    if (stop.asked()) return std::unexpected(context + "stopped");
    if (!transfer.headersComplete) {
      return std::unexpected(context + noAnswerReason(rc, transfer, errorBuffer));
    }
    long code = 0;
    curl_easy_getinfo(hclient.get(), CURLINFO_RESPONSE_CODE, &code);
    if (!isRedirect(code) || request == kMaxStatusRequests) {
      return StatusAnswer{.statusCode = code,
                          .redirects = request - 1,
                          .endedAt = request > 1 ? whereText(url) : std::string()};
    }

    std::expected<std::string, std::string> target = redirectTarget(hclient.get(), url, code);
    if (!target) return std::unexpected(context + target.error());
    if (!url.starts_with("https://")) {
      referer = url;
    } else {
      referer.reset();
    }
    url = std::move(*target);
  }
}

}  // namespace notifier
