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
#include "notifier/delivery_report.h"
#include "notifier/exit_status.h"
#include "notifier/input/config_reader.h"
#include "notifier/input/input_files.h"
#include "notifier/input/recipients.h"
#include "notifier/journal/directory_lock.h"
#include "notifier/journal/run_identity.h"
#include "notifier/metrics_file.h"
#include "notifier/net/curl_support.h"
#include "notifier/output.h"
#include "notifier/run_journal.h"
#include "notifier/settings.h"
#include "notifier/status/status_check.h"
#include "notifier/stop_signals.h"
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
       notifier --resume | --resume=unknown | --retry-failed [identifier-key]
       notifier --check [identifier-key]
       notifier --help | --version

Sends the text of the message file to every recipient listed, enciphered, in the
configuration file, through WeChat's customer-service message API, but only when
the operator API server answers the status check with 200.

The first argument has no effect; the second, when given, replaces the identifier
key of NOTIFIER_IDENTIFIER_KEY (prefer the variable: arguments are visible to
other users of the machine).

With NOTIFIER_JOURNAL_DIR, each run keeps a journal there, one run at a time, and
SIGTERM, SIGINT or SIGHUP stop it cleanly. --resume continues the newest journal
of this message and list that did not end: it sends only to recipients no run
started (--resume=unknown also to those in flight when a run was killed).
--retry-failed sends again to those whose failure may pass (token cache or WeChat
unreachable or slow, HTTP 5xx, errcode -1, 45011, 42001).

--check tests the deployment and sends nothing: the settings, the message file,
the configuration, the identifier key's length, one read of the token cache
entry, a TLS connection to WeChat, a TCP connection to the operator server and
the journal directory. One line each, "ok" or "FAILED" with the reason; exit
status 0 when all are ok, 1 otherwise, 2 for bad settings.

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
  NOTIFIER_JOURNAL_DIR     directory of the delivery journals (default: none)
  NOTIFIER_METRICS_FILE    file for the run's figures, Prometheus text format
  NOTIFIER_STRICT_EXIT     1: exit 1 when an input file cannot be used, the check
                           or a delivery fails, or standard output cannot be written
  SSL_CERT_FILE, SSL_CERT_DIR  authorities trusted for HTTPS (default: the system's)
  HTTP_PROXY, NO_PROXY     proxy for the requests to WeChat, and hosts exempt from it
                           (else http_proxy, no_proxy); the status check never uses one

Exit status: 0 when the run ends, 1 see NOTIFIER_STRICT_EXIT, 2 bad settings or
a mistyped command, 65 the journal to continue is damaged, 66 no journal to
continue, 70 the HTTP library cannot start, 74 the journal cannot be written,
75 another run holds the journal directory, 128+N stopped by signal N,
255 unusable identifier key.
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

// The recipients this run sends to, in list order: everyone, or those the journal it continues
// leaves to it.
class ListedRecipients final : public RecipientQueue {
 public:
  ListedRecipients(const util::IdentifierList& doid, const RunJournal* journal)
      : doid_(doid), journal_(journal) {}
  std::optional<Recipient> next() override {
    while (next_ < doid_.size()) {
      const std::size_t j = next_++;
      if (journal_ == nullptr || journal_->sendsTo(j + 1)) {
        return Recipient{.position = j + 1, .identifier = doid_[j]};
      }
    }
    return std::nullopt;
  }

 private:
  const util::IdentifierList& doid_;
  const RunJournal* journal_;
  std::size_t next_ = 0;
};

// The run's recipient list, and beside it, when the run keeps a journal, the run's identity,
// which takes every enciphered identifier as it streams by.
class IdentifiedRecipients final : public RecipientSink {
 public:
  IdentifiedRecipients(DecipheredRecipients& recipients, RunIdentity* identity)
      : recipients_(recipients), identity_(identity) {}
  void add(std::string_view oid) override {
    recipients_.add(oid);
    if (identity_ != nullptr) identity_->addIdentifier(oid);
  }
  void clear() override {
    recipients_.clear();
    if (identity_ != nullptr) identity_->clearIdentifiers();
  }

 private:
  DecipheredRecipients& recipients_;
  RunIdentity* identity_;
};

// Every recipient whose outcome an earlier run left unknown, in one line: the operator decides
// whether to send to them again (a duplicate costs the follower one of the messages an account
// may send in 48 hours), and may need every position to ask.
void reportUnknown(const std::vector<std::size_t>& positions, Command command) {
  std::string line = "outcome unknown (in flight when an earlier run was killed), ";
  line.append(command == Command::kResumeUnknown ? "sent again: " : "not sent again: ");
  line.append(positions.size() == 1 ? "recipient " : "recipients ");
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (i > 0) line.append(", ");
    line.append(std::to_string(positions[i]));
  }
  if (command == Command::kResume) line.append(" (notifier --resume=unknown sends to them)");
  printDiagnostic(line);
}

int exitForJournal(const JournalOpenFailure& failure) {
  switch (failure.kind) {
    case JournalOpenFailure::Kind::kNoJournal:
      return kExitNoJournal;
    case JournalOpenFailure::Kind::kDamaged:
      return kExitJournalDamaged;
    case JournalOpenFailure::Kind::kCannotWrite:
      return kExitJournalFailed;
  }
  return kExitJournalFailed;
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
    case Command::kResume:
    case Command::kResumeUnknown:
    case Command::kRetryFailed:
      break;
  }

  const std::expected<Settings, std::string> settings = loadSettings(processEnvironment);
  if (!settings) {
    printDiagnostic(settings.error());
    return kExitBadSettings;
  }
  const bool continuing = *command != Command::kRun;
  if (continuing && !settings->journalDirectory) {
    printDiagnostic(
        "--resume and --retry-failed continue a journal: NOTIFIER_JOURNAL_DIR is not "
        "set; nothing was sent");
    return kExitBadSettings;
  }
  if (!initialiseCurl()) {
    printDiagnostic("cannot initialise the HTTP client library");
    return kExitNoHttpLibrary;
  }

  // One run at a time in a journal directory: two could resume the same journal and send twice.
  std::optional<DirectoryLock> lock;
  std::optional<StopSignals> stopSignals;
  if (settings->journalDirectory) {
    std::expected<DirectoryLock, LockFailure> acquired =
        DirectoryLock::acquire(*settings->journalDirectory);
    if (!acquired) {
      printDiagnostic(acquired.error().text + "; nothing was sent");
      return acquired.error().kind == LockFailure::Kind::kHeld ? kExitDirectoryInUse
                                                               : kExitBadSettings;
    }
    lock.emplace(std::move(*acquired));
    // With a journal to close, a signal stops the run instead of ending the process where it
    // stands: no send starts after it, those under way finish, the journal gets its end.
    std::expected<StopSignals, std::string> installed = StopSignals::install();
    if (!installed) {
      printDiagnostic("cannot prepare a clean stop: " + installed.error() + "; nothing was sent");
      return kExitBadSettings;
    }
    stopSignals.emplace(std::move(*installed));
  }
  RunMetrics metrics;
  metrics.started = std::chrono::system_clock::now();
  const auto startedSteady = std::chrono::steady_clock::now();
  bool metricsLost = false;
  const auto writeMetrics = [&] {
    if (!settings->metricsFile) return;
    metrics.ended = std::chrono::system_clock::now();
    metrics.duration = std::chrono::steady_clock::now() - startedSteady;
    if (const auto written = writeMetricsFile(*settings->metricsFile, renderMetrics(metrics));
        !written) {
      metricsLost = true;
      printDiagnostic(written.error());
    }
  };

  // Under strict exit, a run that could not use one of its inputs, or whose standard output or
  // figures were lost, fails whatever else happened: a service manager then shows it as failed.
  bool inputFault = false;
  const auto exitStatus = [&](bool stepFailed) {
    const bool failed = stepFailed || inputFault || standardOutputFailed() || metricsLost;
    return settings->strictExit && failed ? kExitStrictFailure : kExitSuccess;
  };

  // Made before the run, also for runs that end up sending nothing; it connects only when used,
  // but looks the token cache's name up once here.
  TokenCache tokenCache(settings->tokenCacheServer, settings->appID);
  // A failure shows, with its reason, in every read that follows.
  static_cast<void>(tokenCache.lookUpServer());
  const HttpsRoute route = httpsRouteFrom(processEnvironment);
  WechatHttpsTransport transport(settings->wechatAPIBase, route, settings->concurrency);
  DeliveryEngine engine(tokenCache, transport,
                        {.concurrency = settings->concurrency, .rate = settings->rate});

  const MessageText message = readMessageFile(settings->messageFilePath);
  if (message.problem) {
    inputFault = true;
    printDiagnostic("no message text: " + *message.problem + "; recipients are sent an empty text");
  }
  const std::string& p = message.text;

  // A journal belongs to one message, one list and one account: its identity says which.
  std::optional<RunIdentity> identity;
  if (settings->journalDirectory) {
    std::expected<RunIdentity, std::string> started = RunIdentity::start();
    if (!started) {
      printDiagnostic("cannot make the run's identity: " + started.error() + "; nothing was sent");
      return kExitJournalFailed;
    }
    identity.emplace(std::move(*started));
    identity->addMessage(p);
    identity->addAppId(settings->appID);
  }

  // Each identifier is deciphered as the configuration is read; an unusable key shows only where
  // the first identifier would be deciphered, below.
  const util::IdentifierCipher cipher = withCommandLineKey(settings->identifierCipher, argc, argv);
  DecipheredRecipients recipients(cipher);
  IdentifiedRecipients reading(recipients, identity ? &*identity : nullptr);
  if (const auto loaded = readConfiguration(settings->configFilePath, reading); !loaded) {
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
  metrics.recipients = recipients.size();

  std::optional<RunJournal> journal;
  if (identity) {
    const std::expected<std::string, std::string> digest = identity->hex();
    if (!digest) {
      printDiagnostic("cannot make the run's identity: " + digest.error() + "; nothing was sent");
      return kExitJournalFailed;
    }
    std::expected<RunJournal, JournalOpenFailure> opened = RunJournal::open(
        *settings->journalDirectory, *command, *digest, recipients.size(), settings->concurrency);
    if (!opened) {
      printDiagnostic(opened.error().text + "; nothing was sent");
      return exitForJournal(opened.error());
    }
    journal.emplace(std::move(*opened));
    if (!journal->unknown().empty()) reportUnknown(journal->unknown(), *command);
    if (*command == Command::kResume) metrics.unknown = journal->unknown().size();
  }
  // A run that sends nothing still ends its journal, so that a resume finds nothing to continue.
  const auto endWithoutSending = [&](const std::string& why, bool failed) {
    if (journal) {
      if (const auto ended = journal->ended(0, 0, why); !ended) printDiagnostic(ended.error());
    }
    writeMetrics();
    return exitStatus(failed);
  };

  if (recipients.empty()) {
    printDiagnostic("nobody to send to: the configuration lists no recipients");
    return endWithoutSending("nobody to send to", false);
  }

  const std::expected<StatusAnswer, std::string> resp =
      checkStatus(settings->statusServer, recipients.firstEnciphered(), route.authorities);
  if (!resp) {
    printLine(kServerDownLine);
    printDiagnostic(resp.error());
    return endWithoutSending("nothing sent: the status check got no answer", true);
  }
  metrics.statusCheckCode = resp->statusCode;
  printLine(std::to_string(resp->statusCode));
  if (resp->statusCode != kStatusUp) {
    printLine(kServerDownLine);
    return endWithoutSending(
        "nothing sent: the status check answered " + std::to_string(resp->statusCode), true);
  }

  RunJournal* const journaled = journal ? &*journal : nullptr;
  ListedRecipients queue(doid, journaled);
  DeliveryReport report(journaled ? journaled->toSend() : doid.size(), journaled);
  const StopRequest stop{
      .requested = [&stopSignals] { return stopSignals && stopSignals->received().has_value(); },
      .wakeFd = stopSignals ? stopSignals->wakeFd() : -1};
  const DeliveryEngine::Outcome outcome = engine.deliver(queue, p, report, stop);
  report.close();
  metrics.delivered = report.delivered();
  metrics.failedByCause = report.failedByCause();

  if (outcome.stopped && stopSignals && stopSignals->received()) {
    const int signal = *stopSignals->received();
    const std::size_t startedInAll = (journal ? journal->startedBefore() : 0) + outcome.started;
    if (journal) {
      if (const auto recorded = journal->stopped(signalName(signal), startedInAll); !recorded) {
        printDiagnostic(recorded.error());
      }
    }
    printDiagnostic("stopped after " + std::to_string(startedInAll) + " of " +
                    std::to_string(recipients.size()) + "; notifier --resume continues");
    metrics.stopped = true;
    writeMetrics();
    return kExitStoppedBase + signal;
  }
  if (report.journalFailed()) {
    writeMetrics();
    return kExitJournalFailed;
  }
  if (journal) {
    if (const auto ended = journal->ended(report.delivered(), report.failed(), report.summary());
        !ended) {
      printDiagnostic(ended.error());
      writeMetrics();
      return kExitJournalFailed;
    }
  }
  writeMetrics();
  return exitStatus(report.failed() > 0);
}

}  // namespace notifier
