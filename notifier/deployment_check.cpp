/*
 * Tests the parts of a deployment one after another and prints a line for each. runDeploymentCheck
 * loads the settings first, since the other checks take their paths, servers and key from them,
 * and initialises libcurl before WeChat is contacted. Each check returns a CheckResult made by ok
 * or failed; report prints it and folds it into one flag that decides the exit code. Only unusable
 * settings or a failed libcurl start end the sequence early, so one run shows every other fault
 * together.
 */
#include "notifier/deployment_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "notifier/curl_support.h"
#include "notifier/input_files.h"
#include "notifier/output.h"
#include "notifier/run.h"
#include "notifier/settings.h"
#include "notifier/status_check.h"
#include "notifier/tcp_connect.h"
#include "notifier/token_cache.h"
#include "notifier/unique_fd.h"
#include "notifier/wechat_https_transport.h"
#include "notifier/wechat_message.h"
#include "util/cryption.h"

namespace notifier {
namespace {

// Positions past this many are counted, not listed: the line stays readable for a long list.
constexpr std::size_t kMaxPositionsListed = 10;

CheckResult ok(std::string detail = {}) {
  return {true, std::move(detail)};
}
CheckResult failed(std::string detail) {
  return {false, std::move(detail)};
}

// Zero takes the plural: "0 bytes", "1 byte", "2 bytes".
std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Prints the numbers as given, so callers pass positions that already count from 1. Twelve
// positions give the first ten and then " and 2 more"; exactly ten are listed with no tail.
std::string positionList(const std::vector<std::size_t>& positions) {
  std::string list;
  for (std::size_t i = 0; i < positions.size() && i < kMaxPositionsListed; ++i) {
    list += (i == 0 ? "" : ", ") + std::to_string(positions[i]);
  }
  if (positions.size() > kMaxPositionsListed) {
    list += " and " + std::to_string(positions.size() - kMaxPositionsListed) + " more";
  }
  return list;
}

// Identifiers name the same recipient whatever the case of their hexadecimal letters.
std::string lowerCase(std::string_view text) {
  std::string lower(text);
  // Only ASCII letters change, whatever the locale; that is enough for hexadecimal digits.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// `allOk` can only go from true to false here, so a later success never hides an earlier failure.
void report(std::string_view what, const CheckResult& result, bool& allOk) {
  allOk = allOk && result.ok;
  std::string line(what);
  line += result.ok ? ": ok" : ": FAILED";
  if (!result.detail.empty()) line += ": " + result.detail;
  printLine(line);
}

CheckResult checkTokenCache(const Settings& settings) {
  TokenCache cache(settings.tokenCacheServer, settings.appID);
  // A failed lookup ends this check before any read of the entry, with the lookup's own text.
  if (const auto found = cache.lookUpServer(); !found) return failed(found.error());
  const std::expected<std::string, DeliveryFailure> token = cache.readToken();
  if (token) {
    // Names the server and the entry but leaves out the token, because this line is printed.
    return ok(settings.tokenCacheServer.authority() + " holds a token under " + settings.appID);
  }
  // The entry's own errmsg comes alone; it needs saying where it is from.
  if (token.error().cause == kTokenWriterReportsAnError) {
    return failed("token cache " + settings.tokenCacheServer.authority() +
                  ": the entry reports an error: " + token.error().text);
  }
  return failed(token.error().text);
}

CheckResult checkWechat(const Settings& settings) {
  // The route comes from the process environment, not from `settings`, which supplies only the
  // address.
  if (const auto connected =
          checkWechatConnection(settings.wechatAPIBase, httpsRouteFrom(processEnvironment));
      !connected) {
    return failed("WeChat " + settings.wechatAPIBase + ": " + connected.error());
  }
  return ok("TLS connection to " + settings.wechatAPIBase + ", certificate verified");
}

CheckResult checkOperatorServer(const Settings& settings) {
  const std::expected<UniqueFd, std::string> connected =
      connectTcp(settings.statusServer, timeout, timeout);
  // Connecting is the whole test: nothing is written to the socket, which `connected` owns until
  // this function returns.
  if (!connected) return failed(settings.statusServer.authority() + ": " + connected.error());
  return ok("TCP connection to " + settings.statusServer.authority());
}

}  // namespace

CheckResult checkMessageFile(const std::string& path) {
  // Read through readMessage so that the bytes judged below are those a run would send, not the
  // file's whole content.
  const std::string p = readMessage(path);
  // An empty result can mean an unreadable file or one without text, and opening it again tells
  // the two apart. O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  if (p.empty()) {
    // A run never says why nothing came; opened as a run opens it, the file tells.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return failed("cannot read " + path + ": " + std::strerror(errno));
    return failed(path + " gives no text: every recipient would get an empty message");
  }
  struct stat status {};
  // st_size means a length only for a regular file. When stat fails `longer` stays false, and the
  // size is not used.
  const bool longer = ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                      static_cast<std::size_t>(status.st_size) > kMessageReadSize;
  std::string detail = plural(p.size(), "byte", "bytes") + " would be sent";
  if (longer) {
    detail += " (the file has " + std::to_string(status.st_size) + "; the rest is never sent)";
  }
  // The replacement changes nothing in well-formed text, so any difference means a bad byte. Text
  // that ends in the middle of a multi-byte character fails here too.
  if (replaceInvalidUtf8(p) != p) {
    return failed(detail + ", not well-formed UTF-8: each bad byte would arrive as U+FFFD");
  }
  return ok(detail + ", well-formed UTF-8");
}

CheckResult checkConfiguration(const std::string& path) {
  JSONData JSONStruct;
  if (const auto loaded = JSONStruct.FromJSON(path); !loaded) {
    return failed("not loaded: " + loaded.error());
  }
  const std::size_t n = JSONStruct.Pid.size();
  if (n == 0) return failed(path + " lists no recipients");

  std::vector<std::size_t> malformed;
  std::unordered_map<std::string, std::size_t> listings;
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& oid = JSONStruct.Pid[k].Oid;
    // Positions count from 1, so the first recipient in the file is reported as position 1.
    if (!util::isWellFormedIdentifier(oid)) malformed.push_back(k + 1);
    // Counted in lower case, so "ab01" and "AB01" add up to one identifier listed twice.
    ++listings[lowerCase(oid)];
  }
  // Counts the identifiers that repeat, not the extra listings: A, A, A, B, B gives 2. Repeats are
  // only mentioned in the detail and do not fail the check.
  std::size_t repeated = 0;
  for (const auto& [oid, count] : listings) repeated += count > 1 ? 1 : 0;

  std::string detail = plural(n, "recipient", "recipients");
  if (repeated > 0) {
    detail += ", " + std::to_string(repeated) +
              (repeated == 1 ? " is listed more than once" : " are listed more than once");
  }
  if (!malformed.empty()) {
    return failed(detail + "; not hexadecimal text of even length, so deciphered to NUL bytes: " +
                  (malformed.size() == 1 ? "position " : "positions ") + positionList(malformed));
  }
  return ok(detail);
}

// Counts the bytes of the text as written, without decoding: 32 hexadecimal digits are 32 bytes
// and pass as AES-256, not as a 16-byte key.
CheckResult checkIdentifierKey(std::string_view keyText) {
  switch (keyText.size()) {
    case 16:
      return ok("16 bytes (AES-128)");
    case 24:
      return ok("24 bytes (AES-192)");
    case 32:
      return ok("32 bytes (AES-256)");
    default:
      return failed(std::to_string(keyText.size()) + " bytes; an AES key has 16, 24 or 32");
  }
}

int runDeploymentCheck(int argc, const char* const* argv) {
  bool allOk = true;
  const std::expected<Settings, std::string> settings = loadSettings(processEnvironment);
  if (!settings) {
    report("settings", failed(settings.error()), allOk);
    return kExitBadSettings;
  }
  // Tested before the "settings: ok" line is printed, so a failure here gives a single settings
  // line instead of two that disagree.
  if (!initialiseCurl()) {
    report("settings", failed("cannot initialise the HTTP client library"), allOk);
    return kExitBadSettings;
  }
  report("settings", ok(), allOk);
  report("message file", checkMessageFile(settings->messageFilePath), allOk);
  report("configuration", checkConfiguration(settings->configFilePath), allOk);
  // A key on the command line can replace the one from the settings, so the check applies that
  // step first and judges the resulting key. The temporary cipher lives until the call ends, long
  // enough for the view of its keyText.
  report("identifier key",
         checkIdentifierKey(withCommandLineKey(settings->identifierCipher, argc, argv).keyText),
         allOk);
  report("token cache", checkTokenCache(*settings), allOk);
  report("WeChat", checkWechat(*settings), allOk);
  report("operator server", checkOperatorServer(*settings), allOk);
  return allOk ? kExitSuccess : kExitCheckFailed;
}

}  // namespace notifier
