#include "notifier/run/notifier_run.h"

#include <string_view>
#include <utility>
#include <vector>

#include "notifier/delivery/delivery_engine.h"
#include "notifier/delivery/limit_policy.h"
#include "notifier/delivery/wechat_message.h"
#include "notifier/exit_status.h"
#include "notifier/input/config_reader.h"
#include "notifier/journal/journal_survey.h"
#include "notifier/net/curl_support.h"
#include "notifier/output.h"
#include "notifier/run/delivery_report.h"
#include "notifier/run/descriptor_limit.h"
#include "notifier/run/run_recipients.h"
#include "notifier/status/status_check.h"

namespace notifier {
namespace {

constexpr std::string_view kConfigFailureLine = "配置文件conf.json未找到";
constexpr std::string_view kServerDownLine = "server is down or conf is incorrect!";
constexpr long kStatusUp = 200;

JournalRequest requestOf(Command command) {
  switch (command) {
    case Command::kResume:
      return JournalRequest::kResume;
    case Command::kResumeUnknown:
      return JournalRequest::kResumeUnknown;
    case Command::kRetryFailed:
      return JournalRequest::kRetryFailed;
    case Command::kFresh:
      return JournalRequest::kSendFresh;
    default:
      return JournalRequest::kSend;
  }
}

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

std::string positionsText(const std::vector<std::size_t>& positions) {
  std::string text = positions.size() == 1 ? "recipient " : "recipients ";
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append(std::to_string(positions[i]));
  }
  return text;
}

// Every recipient whose outcome an earlier run left unknown, in one line: the operator decides
// whether to send to them again (a duplicate costs the follower one of the messages an account
// may send in 48 hours), and may need every position to ask.
void reportUnknown(const RunJournal& journal) {
  const bool sentAgain = journal.request() == JournalRequest::kResumeUnknown;
  if (!journal.unknown().empty()) {
    std::string line = "outcome unknown (in flight when an earlier run was killed), ";
    line.append(sentAgain ? "sent again: " : "not sent again: ")
        .append(positionsText(journal.unknown()));
    if (!sentAgain) line.append(" (notifier --resume=unknown sends to them)");
    printDiagnostic(line);
  }
  if (sentAgain && !journal.uncertain().empty()) {
    printDiagnostic(
        "no answer from WeChat to an earlier post, which may have been delivered, "
        "sent again: " +
        positionsText(journal.uncertain()));
  }
}

std::string count(std::size_t n, std::string_view what) {
  return std::to_string(n) + " " + std::string(what);
}

// Why the newest journal of this run leaves nobody to `request`, and what else it holds.
std::string nothingLeftText(const std::string& path, JournalRequest request,
                            const JournalCounts& counts) {
  std::string text = "journal " + path;
  switch (request) {
    case JournalRequest::kResume:
      text.append(" has nobody left that no run started");
      break;
    case JournalRequest::kResumeUnknown:
      text.append(" has nobody left that no run started or whose outcome is unknown");
      break;
    default:
      text.append(" has no failure left that may pass");
      break;
  }
  if (request == JournalRequest::kResume && counts.unknown + counts.failedUncertain > 0) {
    text.append("; ")
        .append(count(counts.unknown + counts.failedUncertain, "whose outcome is unknown"))
        .append(" (notifier --resume=unknown sends to them)");
  }
  if (request != JournalRequest::kRetryFailed && counts.failedRetryable > 0) {
    text.append("; ")
        .append(count(counts.failedRetryable, "failed and may pass"))
        .append(" (notifier --retry-failed sends to them)");
  }
  return text + "; nothing was sent";
}

// The line that ends a run a limit of the account stopped: how many were not sent, why, and how
// to send to them once the limit has passed.
std::string notSentText(const DeliveryFailure& limit, std::size_t notSent, std::size_t total,
                        bool journaled) {
  std::string line =
      std::to_string(notSent) + " of " + std::to_string(total) + " not sent: " + limit.cause;
  if (limit.errcode && !meaningOfErrcode(*limit.errcode)) {
    line.append(" (").append(limitMeaning(*limit.errcode)).append(")");
  }
  line.append(", and no later post could pass");
  if (journaled) {
    return line +
           "; notifier --resume sends to them once the quota is back or the account is fixed";
  }
  return line +
         "; a run once the quota is back or the account is fixed sends to everybody again "
         "(with NOTIFIER_JOURNAL_DIR, notifier --resume sends to them only)";
}

std::string unfinishedText(const std::string& path, const JournalCounts& counts) {
  std::string text = "journal " + path + " of this notice and list is unfinished: ";
  text.append(count(counts.notStarted, "recipients not started"));
  if (counts.unknown > 0)
    text.append(" and ").append(count(counts.unknown, "in flight when killed"));
  return text +
         "; notifier --resume continues it, notifier --fresh sends to everybody again in a new "
         "journal; nothing was sent";
}

}  // namespace

NotifierRun::NotifierRun(Command command, int argc, const char* const* argv)
    : command_(command),
      argc_(argc),
      argv_(argv),
      startedSteady_(std::chrono::steady_clock::now()) {
  metrics_.started = std::chrono::system_clock::now();
}

NotifierRun::~NotifierRun() = default;

int NotifierRun::execute() {
  for (const auto phase :
       {&NotifierRun::settingsAndLock, &NotifierRun::startUp, &NotifierRun::inputs,
        &NotifierRun::openJournal, &NotifierRun::statusCheck}) {
    if (const std::optional<Ending> ending = (this->*phase)()) return conclude(*ending);
  }
  return conclude(delivery());
}

std::optional<NotifierRun::Ending> NotifierRun::settingsAndLock() {
  const auto refused = &Ending::refused;
  std::expected<Settings, std::string> settings = loadSettings(processEnvironment);
  if (!settings) {
    printDiagnostic(settings.error());
    return refused(kExitBadSettings);
  }
  settings_.emplace(std::move(*settings));
  if (command_ != Command::kRun && !settings_->journalDirectory) {
    printDiagnostic(
        "--resume, --resume=unknown, --retry-failed and --fresh keep to a journal: "
        "NOTIFIER_JOURNAL_DIR is not set; nothing was sent");
    return refused(kExitBadSettings);
  }
  // Many sends at once hold a connection each: a connect refused for want of a descriptor would
  // read like a WeChat that cannot be reached, for every recipient past the limit.
  const std::size_t limit = raiseDescriptorLimit();
  if (settings_->concurrency > 1 && descriptorsNeeded(settings_->concurrency) > limit) {
    printDiagnostic("NOTIFIER_CONCURRENCY=" + std::to_string(settings_->concurrency) + " needs " +
                    std::to_string(descriptorsNeeded(settings_->concurrency)) +
                    " open descriptors, but this process may open only " + std::to_string(limit) +
                    " (ulimit -n); lower NOTIFIER_CONCURRENCY or raise the limit; nothing was "
                    "sent");
    return refused(kExitBadSettings);
  }
  if (!initialiseCurl()) {
    printDiagnostic("cannot initialise the HTTP client library");
    return refused(kExitNoHttpLibrary);
  }
  if (!settings_->journalDirectory) return std::nullopt;

  // One run at a time in a journal directory: two could resume the same journal and send twice.
  std::expected<DirectoryLock, LockFailure> acquired =
      DirectoryLock::acquire(*settings_->journalDirectory);
  if (!acquired) {
    printDiagnostic(acquired.error().text + "; nothing was sent");
    return refused(acquired.error().kind == LockFault::kHeld ? kExitDirectoryInUse
                                                             : kExitBadSettings);
  }
  lock_.emplace(std::move(*acquired));
  // With a journal to close, a signal stops the run instead of ending the process where it
  // stands: no send starts after it, those under way finish, the journal gets its end.
  std::expected<StopSignals, std::string> installed = StopSignals::install();
  if (!installed) {
    printDiagnostic("cannot prepare a clean stop: " + installed.error() + "; nothing was sent");
    return refused(kExitBadSettings);
  }
  stopSignals_.emplace(std::move(*installed));
  return std::nullopt;
}

// Made before the run, also for runs that end up sending nothing: the token cache connects only
// when read, but its name is looked up once here, and the transport is ready for the first post.
std::optional<NotifierRun::Ending> NotifierRun::startUp() {
  std::expected<std::unique_ptr<EventLoop>, std::string> loop = EventLoop::open();
  if (!loop) {
    printDiagnostic(loop.error() + "; nothing was sent");
    return Ending::refused(kExitNoHttpLibrary);
  }
  loop_ = std::move(*loop);
  tokenCache_.emplace(*loop_, settings_->tokenCacheServer, settings_->appID);
  // A failure shows, with its reason, in every read that follows.
  static_cast<void>(tokenCache_->lookUpServer(stopRequest()));
  if (std::optional<Ending> stopped = stoppedHere()) return stopped;
  route_ = httpsRouteFrom(processEnvironment);
  std::expected<std::unique_ptr<WechatHttpsTransport>, TransportFailure> transport =
      WechatHttpsTransport::open(*loop_, settings_->wechatAPIBase, *route_, settings_->concurrency);
  if (!transport) {
    printDiagnostic(transport.error().text + "; nothing was sent");
    return Ending::refused(kExitNoHttpLibrary);
  }
  transport_ = std::move(*transport);
  return std::nullopt;
}

std::optional<NotifierRun::Ending> NotifierRun::inputs() {
  message_ = readMessageFile(settings_->messageFilePath);
  if (message_.problem) {
    inputFault_ = true;
    printDiagnostic("no message text: " + *message_.problem +
                    "; recipients are sent an empty text");
  }
  // A journal belongs to one message, one list and one account: its identity says which.
  if (settings_->journalDirectory) {
    std::expected<RunIdentity, std::string> started =
        RunIdentity::startFor(message_.text, settings_->appID);
    if (!started) return journalRefused(kExitJournalFailed, started.error());
    identity_.emplace(std::move(*started));
  }

  // Each identifier is deciphered as the configuration is read; an unusable key shows only where
  // the first identifier would be deciphered, below.
  cipher_ = withCommandLineKey(settings_->identifierCipher, argc_, argv_);
  recipients_ = std::make_unique<DecipheredRecipients>(*cipher_);
  IdentifiedRecipients reading(*recipients_, identity_ ? &*identity_ : nullptr);
  if (const auto loaded = readConfiguration(settings_->configFilePath, reading); !loaded) {
    inputFault_ = true;
    printLine(kConfigFailureLine);
    printDiagnostic("configuration not loaded: " + loaded.error());
  }
  // After the configuration's failure lines, and never for an empty list.
  if (const std::optional<std::string> refused = recipients_->keyFailure()) {
    util::exitForUnusableKey(*cipher_, *refused);
  }
  reportPlaces(recipients_->malformedPlaces(),
               "the enciphered identifier is not hexadecimal text of even length; it deciphers "
               "to NUL bytes");
  reportPlaces(recipients_->emptyPlaces(),
               "the enciphered identifier is empty; the notice is posted to an empty recipient");
  metrics_.recipients = recipients_->size();
  return stoppedHere();
}

std::optional<NotifierRun::Ending> NotifierRun::openJournal() {
  if (!identity_) return std::nullopt;
  const std::expected<std::string, std::string> digest = identity_->hex();
  if (!digest) return journalRefused(kExitJournalFailed, digest.error());
  const std::string& directory = *settings_->journalDirectory;
  const std::expected<JournalSurvey, JournalFailure> survey =
      surveyJournals(lock_->directory(), *digest, recipients_->size());
  if (!survey) return journalRefused(kExitJournalFailed, survey.error().text);

  const JournalRequest request = requestOf(command_);
  const JournalChoice choice = chooseJournal(survey->summaries, request);
  for (const std::size_t passed : choice.passedOver) {
    printDiagnostic(survey->faults[passed] + " (cut off as it was made); passed over");
  }
  const std::string chosen = choice.journal ? survey->journals[*choice.journal].path : "";
  switch (choice.action) {
    case JournalChoice::Action::kNew:
    case JournalChoice::Action::kContinue:
      break;
    case JournalChoice::Action::kUnfinished:
      return journalRefused(kExitUnfinishedJournal,
                            unfinishedText(chosen, survey->thisRun->counts()));
    case JournalChoice::Action::kNothingLeft:
      return journalRefused(kExitNoJournal,
                            nothingLeftText(chosen, request, survey->thisRun->counts()));
    case JournalChoice::Action::kNoJournal:
      return journalRefused(kExitNoJournal,
                            "no journal in " + directory +
                                " was written for this message, configuration and app id; "
                                "nothing was sent");
    case JournalChoice::Action::kDamaged:
      return journalRefused(kExitJournalDamaged,
                            survey->faults[*choice.journal] + "; nothing was sent");
  }
  std::expected<RunJournal, JournalFailure> opened =
      choice.action == JournalChoice::Action::kNew
          ? RunJournal::start(lock_->directory(), survey->nextSequence, *digest,
                              recipients_->size(), settings_->concurrency)
          : RunJournal::resume(lock_->directory(), survey->journals[*choice.journal].fileName,
                               *survey->thisRun, request, settings_->concurrency);
  if (!opened) {
    const bool damaged = opened.error().kind == JournalFault::kDamaged;
    return journalRefused(damaged ? kExitJournalDamaged : kExitJournalFailed,
                          opened.error().text + "; nothing was sent");
  }
  journal_.emplace(std::move(*opened));
  reportUnknown(*journal_);
  return stoppedHere();
}

std::optional<NotifierRun::Ending> NotifierRun::statusCheck() {
  if (recipients_->empty()) {
    printDiagnostic("nobody to send to: the configuration lists no recipients");
    return Ending::ended(false, "nobody to send to");
  }
  const std::expected<StatusAnswer, std::string> resp = checkStatus(
      settings_->statusServer, recipients_->firstEnciphered(), route_->authorities, stopRequest());
  if (std::optional<Ending> stopped = stoppedHere()) return stopped;
  if (!resp) {
    printLine(kServerDownLine);
    printDiagnostic(resp.error());
    return Ending::ended(true, "nothing sent: the status check got no answer");
  }
  metrics_.statusCheckCode = resp->statusCode;
  printLine(std::to_string(resp->statusCode));
  if (resp->statusCode != kStatusUp) {
    printLine(kServerDownLine);
    return Ending::ended(
        true, "nothing sent: the status check answered " + std::to_string(resp->statusCode));
  }
  return std::nullopt;
}

NotifierRun::Ending NotifierRun::delivery() {
  RunJournal* const journaled = journal_ ? &*journal_ : nullptr;
  const util::IdentifierList& doid = recipients_->deciphered();
  ListedRecipients queue(doid, journaled);
  DeliveryReport report(journaled ? journaled->toSend() : doid.size(), journaled);
  DeliveryEngine engine(*loop_, *tokenCache_, *transport_,
                        {.concurrency = settings_->concurrency,
                         .rate = settings_->rate,
                         .respectLimits = settings_->respectLimits});
  const DeliveryEngine::Outcome outcome =
      engine.deliver(queue, message_.text, report, stopRequest());
  report.close();
  metrics_.delivered = report.delivered();
  metrics_.failedByCause = report.failedByCause();
  failedThisRun_ = report.failed();
  startedThisRun_ = outcome.started;

  if (outcome.stopped && stopSignals_ && stopSignals_->received()) {
    return Ending::stopped();
  }
  if (report.journalFailed()) return Ending::journalLost();
  if (outcome.limitReached && outcome.notSent > 0) {
    const std::string line =
        notSentText(*outcome.limitReached, outcome.notSent,
                    journaled ? journaled->toSend() : doid.size(), journaled != nullptr);
    printDiagnostic(line);
    metrics_.notSentByCause[outcome.limitReached->cause] = outcome.notSent;
    return Ending::limitReached(report.failed() > 0 ? report.summary() + "; " + line : line);
  }
  return Ending::ended(report.failed() > 0, report.summary());
}

int NotifierRun::conclude(const Ending& ending) {
  metrics_.stopped = ending.kind == Ending::Kind::kStopped;
  if (metrics_.stopped) reportStop();
  const int status = closeJournal(ending, exitStatusOf(ending));
  return writeMetrics(status);
}

std::optional<NotifierRun::Ending> NotifierRun::journalRefused(int status,
                                                               const std::string& text) {
  printDiagnostic(text);
  return Ending::refused(status);
}

std::optional<NotifierRun::Ending> NotifierRun::stoppedHere() {
  if (stopSignals_ && stopSignals_->received()) return Ending::stopped();
  return std::nullopt;
}

StopRequest NotifierRun::stopRequest() const {
  if (!stopSignals_) return {};
  const StopSignals* signals = &*stopSignals_;
  return {.requested = [signals] { return signals->received().has_value(); },
          .wakeFd = signals->wakeFd()};
}

int NotifierRun::exitStatusOf(const Ending& ending) const {
  switch (ending.kind) {
    case Ending::Kind::kRefused:
      return ending.status;
    case Ending::Kind::kStopped:
      return kExitStoppedBase + *stopSignals_->received();
    case Ending::Kind::kJournalLost:
      return kExitJournalFailed;
    case Ending::Kind::kLimitReached:
      return kExitNotSent;
    case Ending::Kind::kEnded:
      break;
  }
  // Under strict exit, a run that could not use one of its inputs, or whose standard output was
  // lost, fails whatever else happened: a service manager then shows it as failed.
  const bool failed = ending.stepFailed || inputFault_ || standardOutputFailed();
  return settings_ && settings_->strictExit && failed ? kExitStrictFailure : kExitSuccess;
}

// The journal's last record: how the segment ended, or that a signal stopped it. A journal that
// could not be written has none.
int NotifierRun::closeJournal(const Ending& ending, int status) {
  if (!journal_ || ending.kind == Ending::Kind::kJournalLost) return status;
  const std::expected<void, JournalFailure> closed =
      ending.kind == Ending::Kind::kStopped
          ? journal_->stopped(signalName(*stopSignals_->received()))
          : journal_->ended(metrics_.delivered, failedThisRun_, ending.summary);
  if (closed) return status;
  printDiagnostic(closed.error().text);
  return kExitJournalFailed;
}

void NotifierRun::reportStop() {
  const std::string signal = signalName(*stopSignals_->received());
  if (!journal_) {
    printDiagnostic("stopped by " + signal + " before any send; nothing was sent");
    return;
  }
  if (journal_->request() == JournalRequest::kRetryFailed) {
    printDiagnostic("stopped after " + std::to_string(startedThisRun_) + " of " +
                    std::to_string(journal_->toSend()) +
                    " failures retried; notifier --retry-failed continues");
    return;
  }
  const bool unknownToo = journal_->request() == JournalRequest::kResumeUnknown;
  printDiagnostic("stopped after " + std::to_string(journal_->startedInAll()) + " of " +
                  std::to_string(journal_->recipients()) + "; notifier " +
                  (unknownToo ? "--resume=unknown" : "--resume") + " continues");
}

int NotifierRun::writeMetrics(int status) {
  if (!settings_ || !settings_->metricsFile) return status;
  metrics_.ended = std::chrono::system_clock::now();
  metrics_.duration = std::chrono::steady_clock::now() - startedSteady_;
  metrics_.unknown = journal_ ? journal_->unknownLeft() : 0;
  metrics_.exitStatus = status;
  if (const auto written = writeMetricsFile(*settings_->metricsFile, renderMetrics(metrics_));
      !written) {
    printDiagnostic(written.error());
    // Under strict exit the figures count like standard output: a run whose outcome cannot be
    // seen fails.
    if (status == kExitSuccess && settings_->strictExit) return kExitStrictFailure;
  }
  return status;
}

}  // namespace notifier
