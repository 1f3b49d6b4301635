#include "notifier/run.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "notifier/check/deployment_check.h"
#include "notifier/command_line.h"
#include "notifier/delivery/delivery_engine.h"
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
  NOTIFIER_CONCURRENCY     sends under way at once, 1 to 256 (default 1)
  NOTIFIER_RATE            sends started a second at most (default: no limit)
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

// The run's recipients, in list order.
class ListedRecipients final : public RecipientQueue {
 public:
  explicit ListedRecipients(const util::IdentifierList& doid) : doid_(doid) {}
  std::optional<Recipient> next() override {
    if (next_ == doid_.size()) return std::nullopt;
    const std::size_t j = next_++;
    return Recipient{.position = j + 1, .identifier = doid_[j]};
  }

 private:
  const util::IdentifierList& doid_;
  std::size_t next_ = 0;
};

// What the run says of the delivery, as each send ends: a failure goes to standard error with the
// recipient's position, never its identifier; on a terminal, a progress line follows the
// delivery, making way for each failure line.
class DeliveryReport final : public DeliveryObserver {
 public:
  explicit DeliveryReport(std::size_t total)
      : total_(total),
        progress_(total, showsProgress(total, standardErrorIsTerminal()),
                  &ProgressDisplay::Clock::now, &writeStandardError) {}

  bool starting(std::size_t) override { return true; }

  void finished(std::size_t position, const std::expected<void, DeliveryFailure>& result,
                int) override {
    ++done_;
    if (!result) {
      failures_.add(result.error().cause);
      progress_.clear();
      printDiagnostic("recipient " + std::to_string(position) +
                      ": not delivered: " + result.error().text);
    }
    progress_.update(done_, failures_.failed());
  }

  // Erases the progress line and ends with a line that counts the failures by cause. Returns the
  // number of failed sends.
  std::size_t close() {
    progress_.clear();
    if (failures_.failed() > 0) printDiagnostic(failures_.text(total_));
    return failures_.failed();
  }

 private:
  std::size_t total_;
  std::size_t done_ = 0;
  FailureSummary failures_;
  ProgressDisplay progress_;
};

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
  TokenCache tokenCache(settings->tokenCacheServer, settings->appID);
  // A failure shows, with its reason, in every read that follows.
  static_cast<void>(tokenCache.lookUpServer());
  WechatHttpsTransport transport(settings->wechatAPIBase, httpsRouteFrom(processEnvironment),
                                 settings->concurrency);
  DeliveryEngine engine(tokenCache, transport,
                        {.concurrency = settings->concurrency, .rate = settings->rate});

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

  ListedRecipients queue(doid);
  DeliveryReport report(doid.size());
  engine.deliver(queue, p, report);
  const std::size_t failed = report.close();
  return exitStatus(failed > 0);
}

}  // namespace notifier
