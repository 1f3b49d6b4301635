#include "notifier/run.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "notifier/check/deployment_check.h"
#include "notifier/command_line.h"
#include "notifier/delivery/wechat_client.h"
#include "notifier/delivery/wechat_https_transport.h"
#include "notifier/exit_status.h"
#include "notifier/failure_summary.h"
#include "notifier/input/config_reader.h"
#include "notifier/input/input_files.h"
#include "notifier/input/recipients.h"
#include "notifier/net/curl_support.h"
#include "notifier/output.h"
#include "notifier/progress.h"
#include "notifier/settings.h"
#include "notifier/status/status_check.h"
#include "notifier/token_cache/token_cache.h"
#include "notifier/version.h"
#include "util/cryption.h"
#include "util/identifier_list.h"

namespace notifier {
namespace {

constexpr std::string_view kConfigFailureLine = "配置文件conf.json未找到";
constexpr std::string_view kServerDownLine = "server is down or conf is incorrect!";
constexpr long kStatusUp = 200;

constexpr std::string_view kUsage =
    R"(Usage: notifier [ignored [identifier-key]]
       notifier --check [identifier-key]
       notifier --help | --version

Sends the text of the message file to every recipient listed, enciphered, in the
configuration file, through WeChat's customer-service message API, but only when
the operator API server answers the status check with 200.

The first argument has no effect; the second, when given, replaces the identifier
key of NOTIFIER_IDENTIFIER_KEY (prefer the variable: arguments are visible to
other users of the machine).

--check tests the deployment and sends nothing: the settings, the message file,
the configuration, the identifier key's length, one read of the token cache
entry, a TLS connection to WeChat and a TCP connection to the operator server,
each closed without a request. One line each, "ok" or "FAILED" with the reason;
exit status 0 when all are ok, 1 otherwise, 2 for bad settings.

Settings (environment):
  NOTIFIER_MESSAGE_FILE    message file (default /etc/test.txt)
  NOTIFIER_CONFIG_FILE     configuration file (default /etc/conf.json)
  NOTIFIER_STATUS_HOST     operator API server host[:port] (required)
  NOTIFIER_TOKEN_CACHE     memcached host:port (default localhost:11211)
  NOTIFIER_APP_ID          WeChat app id, the token cache key (required)
  NOTIFIER_WECHAT_API      https://host[:port] (default https://api.weixin.qq.com)
  NOTIFIER_IDENTIFIER_KEY  AES key of the identifiers, 16, 24 or 32 bytes
  NOTIFIER_IDENTIFIER_IV   initialisation vector, 32 hexadecimal digits (required)
  NOTIFIER_STRICT_EXIT     1: exit 1 when an input file cannot be used, the check
                           or a delivery fails, or standard output cannot be written
  SSL_CERT_FILE, SSL_CERT_DIR  authorities trusted for HTTPS (default: the system's)
  HTTP_PROXY, NO_PROXY     proxy for the requests to WeChat, and hosts exempt from it
                           (else http_proxy, no_proxy); the status check never uses one

Exit status: 0 when the run ends, 1 see NOTIFIER_STRICT_EXIT, 2 bad settings or
a mistyped command, 70 the HTTP library cannot start, 255 unusable identifier key.
)";

// Each fault of the list on a line of its own, up to PlaceList::kListed of them, then one line
// that counts the rest: a list of a million faulty entries does not bury the run's own lines.
void reportPlaces(const PlaceList& places, std::string_view fault) {
  for (const std::size_t place : places.listed()) {
    printDiagnostic("recipient " + std::to_string(place) + ": " + std::string(fault));
  }
  if (const std::size_t more = places.count() - places.listed().size(); more > 0) {
    printDiagnostic(std::to_string(more) + " more recipients: " + std::string(fault));
  }
}

// Sends `p` to every recipient of `doid`, in list order, one after the other; a failed send does
// not stop the loop. Each failure goes to standard error with the recipient's position, never its
// identifier, and the run ends with a line that counts the failures by cause. On a terminal, a
// progress line on standard error follows the loop; it makes way for each failure line and is
// gone before the summary. Returns the number of failed sends.
std::size_t deliverToAll(WechatClient& wechatClient, const util::IdentifierList& doid,
                         const std::string& p) {
  ProgressDisplay progress(doid.size(), showsProgress(doid.size(), standardErrorIsTerminal()),
                           &ProgressDisplay::Clock::now, &writeStandardError);
  FailureSummary failures;
  for (std::size_t j = 0; j < doid.size(); ++j) {
    if (const auto sent = wechatClient.sendText(doid[j], p); !sent) {
      failures.add(sent.error().cause);
      progress.clear();
      printDiagnostic("recipient " + std::to_string(j + 1) +
                      ": not delivered: " + sent.error().text);
    }
    progress.update(j + 1, failures.failed());
  }
  progress.clear();
  if (failures.failed() > 0) printDiagnostic(failures.text(doid.size()));
  return failures.failed();
}

}  // namespace

int runNotifier(int argc, const char* const* argv) {
  const std::expected<Command, std::string> command = commandFrom(argc, argv);
  if (!command) {
    printDiagnostic(command.error());
    return kExitBadSettings;
  }
  switch (*command) {
    case Command::kHelp:
      return printText(kUsage) ? kExitSuccess : kExitOutputFailed;
    case Command::kVersion:
      return printLine(std::string("notifier ") + kVersion) ? kExitSuccess : kExitOutputFailed;
    case Command::kCheck:
      return runDeploymentCheck(argc, argv);
    case Command::kRun:
      break;
  }

  const std::expected<Settings, std::string> settings = loadSettings(processEnvironment);
  if (!settings) {
    printDiagnostic(settings.error());
    return kExitBadSettings;
  }
  if (!initialiseCurl()) {
    printDiagnostic("cannot initialise the HTTP client library");
    return kExitNoHttpLibrary;
  }
  // Under strict exit, a run that could not use one of its inputs, or whose standard output was
  // lost, fails whatever else happened: a service manager then shows it as failed.
  bool inputFault = false;
  const auto exitStatus = [&](bool stepFailed) {
    const bool failed = stepFailed || inputFault || standardOutputFailed();
    return settings->strictExit && failed ? kExitStrictFailure : kExitSuccess;
  };

  // Made before the run, also for runs that end up sending nothing; it connects only when used,
  // but looks the token cache's name up once here.
  auto tokenCache = std::make_unique<TokenCache>(settings->tokenCacheServer, settings->appID);
  // A failure shows, with its reason, in every read that follows.
  static_cast<void>(tokenCache->lookUpServer());
  WechatClient wechatClient(std::move(tokenCache),
                            std::make_unique<WechatHttpsTransport>(
                                settings->wechatAPIBase, httpsRouteFrom(processEnvironment)),
                            &sleepFor);

  const MessageText message = readMessageFile(settings->messageFilePath);
  if (message.problem) {
    inputFault = true;
    printDiagnostic("no message text: " + *message.problem + "; recipients are sent an empty text");
  }
  const std::string& p = message.text;

  // Each identifier is deciphered as the configuration is read; an unusable key shows only where
  // the first identifier would be deciphered, below.
  const util::IdentifierCipher cipher = withCommandLineKey(settings->identifierCipher, argc, argv);
  DecipheredRecipients recipients(cipher);
  if (const auto loaded = readConfiguration(settings->configFilePath, recipients); !loaded) {
    inputFault = true;
    printLine(kConfigFailureLine);
    printDiagnostic("configuration not loaded: " + loaded.error());
  }
  // After the configuration's failure lines, and never for an empty list.
  if (const std::optional<std::string> refused = recipients.keyFailure()) {
    util::exitForUnusableKey(cipher, *refused);
  }
  reportPlaces(recipients.malformedPlaces(),
               "the enciphered identifier is not hexadecimal text of even length; it deciphers "
               "to NUL bytes");
  reportPlaces(recipients.emptyPlaces(),
               "the enciphered identifier is empty; the notice is posted to an empty recipient");
  const util::IdentifierList& doid = recipients.deciphered();

  if (recipients.empty()) {
    printDiagnostic("nobody to send to: the configuration lists no recipients");
    return exitStatus(false);
  }

  const std::expected<StatusAnswer, std::string> resp =
      checkStatus(settings->statusServer, recipients.firstEnciphered(),
                  trustedAuthoritiesFrom(processEnvironment));
  if (!resp) {
    printLine(kServerDownLine);
    printDiagnostic(resp.error());
    return exitStatus(true);
  }
  printLine(std::to_string(resp->statusCode));
  if (resp->statusCode != kStatusUp) {
    printLine(kServerDownLine);
    return exitStatus(true);
  }

  const std::size_t failed = deliverToAll(wechatClient, doid, p);
  return exitStatus(failed > 0);
}

}  // namespace notifier
