#include "notifier/run/notifier_run.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "notifier/base/descriptor_limit.h"
#include "notifier/base/utf8.h"
#include "notifier/delivery/delivery_engine.h"
#include "notifier/delivery/limit_policy.h"
#include "notifier/delivery/wechat_message.h"
#include "notifier/exit_status.h"
#include "notifier/input/config_reader.h"
#include "notifier/journal/journal_pruning.h"
#include "notifier/journal/journal_survey.h"
#include "notifier/journal/unfinished_elsewhere.h"
#include "notifier/net/curl_support.h"
#include "notifier/output.h"
#include "notifier/run/delivery_report.h"
#include "notifier/run/run_lines.h"
#include "notifier/run/run_recipients.h"

namespace notifier {
namespace {

constexpr std::string_view kConfigFailureLine = "配置文件conf.json未找到";
constexpr std::string_view kServerDownLine = "server is down or conf is incorrect!";
constexpr long kStatusUp = 200;

// Each fault of the list on a line of its own, up to PlaceList::kListed of them, then one line
// that counts the rest: a list of a million faulty entries does not bury the run's own lines.
void reportPlaces(const PlaceList& places, std::string_view fault) {
  for (const std::size_t place : places.listed()) {
    printDiagnostic(Priority::kWarning,
                    "recipient " + std::to_string(place) + ": " + std::string(fault));
  }
  if (const std::size_t more = places.count() - places.listed().size(); more > 0) {
    printDiagnostic(Priority::kWarning,
                    std::to_string(more) + " more recipients: " + std::string(fault));
  }
}

bool isWellFormedUtf8(std::string_view text) {
  return replaceInvalidUtf8(text) == text;
}

// A message longer than one read is cut at its size, which may fall inside a character: WeChat
// then shows the bytes left of it as U+FFFD. Said before anything is sent, as the check says it.
void reportMalformedMessage(std::string_view text) {
  if (isWellFormedUtf8(text)) return;
  bool cut = false;
  for (std::size_t k = 1; k <= 3 && k < text.size() && text.size() == kMessageReadSize; ++k) {
    cut = cut || isWellFormedUtf8(text.substr(0, text.size() - k));
  }
  printDiagnostic(Priority::kWarning,
                  cut ? "the message is cut at " + std::to_string(kMessageReadSize) +
                            " bytes inside a character: its last bytes arrive as U+FFFD; end "
                            "the message file's first " +
                            std::to_string(kMessageReadSize) + " bytes on a whole character"
                      : std::string("the message text is not well-formed UTF-8: each bad byte "
                                    "arrives as U+FFFD"));
}

std::string positionsText(const std::vector<std::size_t>& positions) {
  std::string text = positions.size() == 1 ? "recipient " : "recipients ";
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append(std::to_string(positions[i]));
  }
  return text;
}

// The positions of the recipients at `standing` in `ledger`.
std::vector<std::size_t> positionsAt(const JournalLedger& ledger, Standing standing) {
  std::vector<std::size_t> positions;
  for (std::size_t position = 1; position <= ledger.recipients(); ++position) {
    if (ledger.standing(position) == standing) positions.push_back(position);
  }
  return positions;
}

// The lock of `directory`; while another run holds it, tried again once a second until `wait`
// has passed, with one line when the waiting starts, so that a resume started while the day's run
// still sends is not lost. A signal meanwhile ends the process as usual: nothing was started.
std::expected<DirectoryLock, LockFailure> acquireWaiting(const std::string& directory,
                                                         std::chrono::seconds wait) {
  std::expected<DirectoryLock, LockFailure> acquired = DirectoryLock::acquire(directory);
  if (acquired || acquired.error().kind != LockFault::kHeld || wait.count() == 0) return acquired;
  printDiagnostic(Priority::kNotice, acquired.error().text + "; waiting for it, " +
                                         std::to_string(wait.count()) +
                                         " s at most (NOTIFIER_LOCK_WAIT)");
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::seconds(1), deadline - std::chrono::steady_clock::now()));
    acquired = DirectoryLock::acquire(directory);
    if (acquired || acquired.error().kind != LockFault::kHeld) return acquired;
  }
  return acquired;
}

}  // namespace

JournalRequest journalRequestOf(Command command) {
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

NotifierRun::NotifierRun(Command command, int argc, const char* const* argv,
                         const RunOutside& outside)
    : command_(command),
      argc_(argc),
      argv_(argv),
      outside_(outside),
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
  std::expected<Settings, std::string> settings = loadSettings(outside_.environment);
  if (!settings) {
    printDiagnostic(Priority::kError, settings.error());
    return refused(kExitBadSettings);
  }
  settings_.emplace(std::move(*settings));
  if (command_ != Command::kRun && !settings_->journalDirectory) {
    printDiagnostic(Priority::kError,
                    "--resume, --resume=unknown, --retry-failed and --fresh keep to a journal: "
                    "NOTIFIER_JOURNAL_DIR is not set; nothing was sent");
    return refused(kExitBadSettings);
  }
  if (settings_->journalDirectory) {
    if (const auto usable = checkJournalDirectorySetting(*settings_->journalDirectory); !usable) {
      printDiagnostic(Priority::kError, usable.error());
      return refused(kExitBadSettings);
    }
  }
  // Many sends at once hold a connection each: a connect refused for want of a descriptor would
  // read like a WeChat that cannot be reached, for every recipient past the limit.
  if (const std::optional<std::string> shortfall =
          concurrencyShortfall(settings_->concurrency, raiseDescriptorLimit())) {
    printDiagnostic(Priority::kError, *shortfall + "; nothing was sent");
    return refused(kExitBadSettings);
  }
  if (!initialiseCurl()) {
    printDiagnostic(Priority::kError, "cannot initialise the HTTP client library");
    return refused(kExitNoHttpLibrary);
  }
  if (!settings_->journalDirectory) return std::nullopt;

  // One run at a time in a journal directory: two could resume the same journal and send twice.
  std::expected<DirectoryLock, LockFailure> acquired =
      acquireWaiting(*settings_->journalDirectory, settings_->lockWait);
  if (!acquired) {
    printDiagnostic(Priority::kError, acquired.error().text + "; nothing was sent");
    return refused(acquired.error().kind == LockFault::kHeld ? kExitDirectoryInUse
                                                             : kExitBadSettings);
  }
  lock_.emplace(std::move(*acquired));
  // With a journal to close, a signal stops the run instead of ending the process where it
  // stands: no send starts after it, those under way finish, the journal gets its end.
  std::expected<std::unique_ptr<StopSource>, std::string> installed = outside_.installStop();
  if (!installed) {
    printDiagnostic(Priority::kError,
                    "cannot prepare a clean stop: " + installed.error() + "; nothing was sent");
    return refused(kExitBadSettings);
  }
  stopSource_ = std::move(*installed);
  return std::nullopt;
}

// Made before the run, also for runs that end up sending nothing: the token cache connects only
// when read, but its name is looked up once here, and the transport is ready for the first post.
std::optional<NotifierRun::Ending> NotifierRun::startUp() {
  std::expected<std::unique_ptr<EventLoop>, std::string> loop = outside_.openLoop();
  if (!loop) {
    printDiagnostic(Priority::kError, loop.error() + "; nothing was sent");
    return Ending::refused(kExitNoHttpLibrary);
  }
  loop_ = std::move(*loop);
  tokens_ = outside_.tokens(*loop_, *settings_, stopRequest());
  if (std::optional<Ending> stopped = stoppedHere()) return stopped;
  std::expected<std::unique_ptr<WechatTransport>, std::string> transport =
      outside_.wechat(*loop_, *settings_);
  if (!transport) {
    printDiagnostic(Priority::kError, transport.error() + "; nothing was sent");
    return Ending::refused(kExitNoHttpLibrary);
  }
  transport_ = std::move(*transport);
  return std::nullopt;
}

std::optional<NotifierRun::Ending> NotifierRun::inputs() {
  message_ = readMessageFile(settings_->messageFilePath);
  if (message_.problem) {
    inputFault_ = true;
    printDiagnostic(Priority::kWarning, "no message text: " + *message_.problem +
                                            "; recipients are sent an empty text");
  }
  reportMalformedMessage(message_.text);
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
    printDiagnostic(Priority::kError, "configuration not loaded: " + loaded.error());
  }
  // After the configuration's failure lines, and never for an empty list. The message is the
  // last thing on standard output; the run still ends as every run does.
  if (const std::optional<std::string> refused = recipients_->keyFailure()) {
    printDiagnostic(Priority::kError, unusableKeyText());
    util::printUnusableKey(*cipher_, *refused);
    return Ending::refused(kExitUnusableKey);
  }
  reportPlaces(recipients_->malformedPlaces(),
               "the enciphered identifier is not hexadecimal text of even length; it deciphers "
               "to NUL bytes");
  reportPlaces(recipients_->emptyPlaces(),
               "the enciphered identifier is empty; the notice is posted to an empty recipient");
  metrics_.recipients = recipients_->size();
  return stoppedHere();
}

// Standard output's key-size message does not say where the key came from: an operator who set
// the variable may not know that a second argument replaces it.
std::string NotifierRun::unusableKeyText() const {
  const std::string must = "it must be 16, 24 or 32 bytes; nothing was sent";
  const bool argument = argc_ > kCommandLineKeyArgument;
  const std::optional<std::string> keyFile = outside_.environment("NOTIFIER_IDENTIFIER_KEY_FILE");
  const bool fromFile = !argument && keyFile && !keyFile->empty();
  if (cipher_->keyText.empty()) {
    return std::string(argument ? "the second argument, which replaces NOTIFIER_IDENTIFIER_KEY, is "
                                  "empty"
                       : fromFile ? "the file of NOTIFIER_IDENTIFIER_KEY_FILE is empty"
                                  : "NOTIFIER_IDENTIFIER_KEY is unset or empty") +
           ": no identifier key; " + must;
  }
  return std::string(argument   ? "the identifier key given as the second argument"
                     : fromFile ? "the identifier key of NOTIFIER_IDENTIFIER_KEY_FILE"
                                : "the identifier key of NOTIFIER_IDENTIFIER_KEY") +
         " is " + std::to_string(cipher_->keyText.size()) + " bytes; " + must;
}

std::optional<NotifierRun::Ending> NotifierRun::openJournal() {
  if (!identity_) {
    ledger_.emplace(RunLedger::inMemory(recipients_->size()));
    return std::nullopt;
  }
  if (settings_->journalKeepDays) pruneJournalDirectory(*settings_->journalKeepDays);
  const std::expected<std::string, std::string> digest = identity_->hex();
  if (!digest) return journalRefused(kExitJournalFailed, digest.error());
  const std::string& directory = *settings_->journalDirectory;
  const std::expected<JournalSurvey, JournalFailure> survey =
      surveyJournals(lock_->directory(), *digest, recipients_->size());
  if (!survey) return journalRefused(kExitJournalFailed, survey.error().text);

  const JournalRequest request = journalRequestOf(command_);
  const JournalChoice choice = chooseJournal(survey->summaries, request);
  for (const std::size_t passed : choice.passedOver) {
    printDiagnostic(Priority::kWarning,
                    survey->faults[passed] + " (cut off as it was made); passed over");
  }
  // A broadcast stranded by an edit of its message or list is named by whatever runs next.
  if (const std::optional<std::string> elsewhere =
          unfinishedElsewhereText(lock_->directory(), *survey)) {
    printDiagnostic(Priority::kWarning, *elsewhere);
  }
  const std::string chosen = choice.journal ? survey->journals[*choice.journal].path : "";
  // A run held back by this run's journal still says where its recipients stand.
  if (survey->thisRun) {
    metrics_.journal = survey->thisRun->ledger().counts();
    metrics_.unknown = (*metrics_.journal)[Standing::kInFlight];
  }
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
  // The journal's syncs keep to the loop's time, which wakes for them.
  const RunJournal::ClockReading loopClock = [this] { return loop_->now(); };
  std::expected<RunLedger, JournalFailure> opened =
      choice.action == JournalChoice::Action::kNew
          ? RunLedger::start(lock_->directory(), survey->nextSequence, *digest, recipients_->size(),
                             settings_->concurrency, *outside_.journalDevice, loopClock)
          : RunLedger::resume(lock_->directory(), survey->journals[*choice.journal].fileName,
                              *survey->thisRun, request, settings_->concurrency,
                              *outside_.journalDevice, loopClock);
  if (!opened) {
    const bool damaged = opened.error().kind == JournalFault::kDamaged;
    return journalRefused(damaged ? kExitJournalDamaged : kExitJournalFailed,
                          opened.error().text + "; nothing was sent");
  }
  ledger_.emplace(std::move(*opened));
  return stoppedHere();
}

std::optional<NotifierRun::Ending> NotifierRun::statusCheck() {
  if (recipients_->empty()) {
    printDiagnostic(Priority::kWarning, "nobody to send to: the configuration lists no recipients");
    return Ending::ended(false, "nobody to send to");
  }
  metrics_.statusChecked = true;
  const std::expected<StatusAnswer, std::string> resp =
      outside_.statusCheck(*settings_, recipients_->firstEnciphered(), stopRequest());
  if (std::optional<Ending> stopped = stoppedHere()) return stopped;
  if (!resp) {
    printLine(kServerDownLine);
    printDiagnostic(Priority::kError, resp.error());
    return Ending::ended(true, "nothing sent: the status check got no answer");
  }
  metrics_.statusCheckCode = resp->statusCode;
  printLine(std::to_string(resp->statusCode));
  // Redirects are followed to any host: an answer from elsewhere (a maintenance page that answers
  // 200, say) is said aloud.
  const std::string where = resp->redirects == 0
                                ? std::string()
                                : " after " + std::to_string(resp->redirects) +
                                      (resp->redirects == 1 ? " redirect" : " redirects") +
                                      ", from " + resp->endedAt;
  if (resp->statusCode != kStatusUp) {
    printLine(kServerDownLine);
    // Standard output's lines are logged at info; a broadcast that did not go out needs somebody.
    printDiagnostic(Priority::kError, "the status check answered " +
                                          std::to_string(resp->statusCode) + where +
                                          ", not 200; nothing was sent");
    return Ending::ended(
        true, "nothing sent: the status check answered " + std::to_string(resp->statusCode));
  }
  if (!where.empty()) {
    printDiagnostic(Priority::kNotice, "the status check answered 200" + where);
  }
  return std::nullopt;
}

NotifierRun::Ending NotifierRun::delivery() {
  reportUnknown();
  ListedRecipients queue(recipients_->deciphered(), *ledger_);
  DeliveryReport report(ledger_->toSend(), *ledger_);
  DeliveryEngine engine(*loop_, *tokens_, *transport_,
                        {.concurrency = settings_->concurrency,
                         .rate = settings_->rate,
                         .respectLimits = settings_->respectLimits});
  const DeliveryEngine::Outcome outcome =
      engine.deliver(queue, message_.text, report, stopRequest());
  report.close();
  // The figures are the ledger's: with a journal, what the file says this run did, also when a
  // record could not be written.
  const std::string summary = withRemedies(failureSummaryText(*ledger_), report.remedies());
  summaryLine_ = summary;
  metrics_.delivered = ledger_->ledger().segmentCounts()[Standing::kDelivered];
  metrics_.failedByCause = ledger_->failures().byCause();

  // A journal that failed ended the starting, whatever stop came after: its line and advice say
  // what the journal holds.
  if (report.journalFailed()) return Ending::journalLost();
  if (outcome.stopped && stopSource_ && stopSource_->received()) return Ending::stopped();
  if (outcome.limitReached && outcome.notSent > 0) {
    // Counted per recipient: one refused, sent again and refused once more is one recipient not
    // sent.
    metrics_.notSentByCause[outcome.limitReached->cause] = ledger_->untaken();
    notSentLine_ = notSentText(*outcome.limitReached, *ledger_);
    return Ending::limitReached(summary.empty() ? notSentLine_ : summary + "; " + notSentLine_);
  }
  return Ending::ended(ledger_->failures().failed() > 0, summary);
}

int NotifierRun::conclude(const Ending& ending) {
  // The journal's end first: a run whose end cannot be written ends as one whose journal failed,
  // with that line and its advice last.
  Ending ended = ending;
  int status = exitStatusOf(ending);
  if (!closeJournal(ending)) {
    ended = Ending::journalLost();
    status = kExitJournalFailed;
  }
  metrics_.stopped = ended.kind == Ending::Kind::kStopped;
  metrics_.journalFailed = status == kExitJournalFailed;
  // The figures next, so that a line about them never comes between the summary and the advice,
  // which are the run's last lines.
  status = writeMetrics(status);
  if (!summaryLine_.empty()) printDiagnostic(Priority::kInfo, summaryLine_);
  reportEnding(ended);
  return status;
}

std::optional<NotifierRun::Ending> NotifierRun::journalRefused(int status,
                                                               const std::string& text) {
  // Nobody left for a resume is where a timer that resumes every day ends up: no fault.
  printDiagnostic(status == kExitNoJournal ? Priority::kNotice : Priority::kError, text);
  return Ending::refused(status);
}

std::optional<NotifierRun::Ending> NotifierRun::stoppedHere() {
  if (stopSource_ && stopSource_->received()) return Ending::stopped();
  return std::nullopt;
}

StopRequest NotifierRun::stopRequest() const {
  if (!stopSource_) return {};
  const StopSource* source = stopSource_.get();
  return {.requested = [source] { return source->received().has_value(); },
          .urgent = [source] { return source->receivedAgain(); },
          .wakeFd = source->wakeFd()};
}

int NotifierRun::exitStatusOf(const Ending& ending) const {
  switch (ending.kind) {
    case Ending::Kind::kRefused:
      return ending.status;
    case Ending::Kind::kStopped:
      return kExitStoppedBase + *stopSource_->received();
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
// could not be written has none. False, once its failure is said, when the record could not be
// written.
bool NotifierRun::closeJournal(const Ending& ending) {
  if (!ledger_ || ending.kind == Ending::Kind::kJournalLost) return true;
  const std::expected<void, JournalFailure> closed =
      ending.kind == Ending::Kind::kStopped ? ledger_->stopped(signalName(*stopSource_->received()))
                                            : ledger_->ended(ending.summary);
  if (closed) return true;
  printDiagnostic(Priority::kError, closed.error().text);
  return false;
}

// Under the lock, before the survey: no run is writing a journal, and the one this run takes is
// never among those removed (the newest of its notice stays). Each removal is one line, so that a
// file that went is never a mystery.
void NotifierRun::pruneJournalDirectory(std::chrono::days keep) {
  const auto now = outside_.wallClock();
  const std::expected<std::vector<PrunedJournal>, JournalFailure> pruned =
      pruneJournals(lock_->directory(), now, keep);
  if (!pruned) {
    printDiagnostic(Priority::kWarning, "no journal removed: " + pruned.error().text);
    return;
  }
  for (const PrunedJournal& journal : *pruned) {
    const auto days = std::chrono::floor<std::chrono::days>(now - journal.lastWritten).count();
    printDiagnostic(Priority::kInfo,
                    "removed journal " + journal.path +
                        ": nobody is left in it for any command and it was last written " +
                        std::to_string(days) + " days ago (NOTIFIER_JOURNAL_KEEP_DAYS=" +
                        std::to_string(keep.count()) + ")");
  }
}

// Every recipient whose outcome an earlier run left unknown, in one line, once the status check
// has let the run send: the operator decides whether to send to them again (a duplicate costs the
// follower one of the messages an account may send in 48 hours), and may need every position to
// ask. Only a journal holds earlier runs.
void NotifierRun::reportUnknown() const {
  if (ledger_->journal() == nullptr) return;
  const bool sentAgain = sendsTo(ledger_->request(), Standing::kInFlight);
  const JournalLedger& ledger = ledger_->ledger();
  if (const auto unknown = positionsAt(ledger, Standing::kInFlight); !unknown.empty()) {
    std::string line = "outcome unknown (in flight when an earlier run was killed), ";
    line.append(sentAgain ? "sent again: " : "not sent again: ").append(positionsText(unknown));
    if (!sentAgain) line.append(" (notifier --resume=unknown sends to them)");
    printDiagnostic(Priority::kNotice, line);
  }
  if (const auto uncertain = positionsAt(ledger, Standing::kFailedUncertain);
      sendsTo(ledger_->request(), Standing::kFailedUncertain) && !uncertain.empty()) {
    printDiagnostic(Priority::kNotice,
                    "no answer from WeChat to an earlier post, which may have been delivered, "
                    "sent again: " +
                        positionsText(uncertain));
  }
}

// The last lines of a run: what it came to and, with a journal, when anybody is left, what to
// run next.
void NotifierRun::reportEnding(const Ending& ending) const {
  switch (ending.kind) {
    case Ending::Kind::kStopped:
      // Before the ledger was made, the run had not come near sending.
      if (!ledger_) {
        printDiagnostic(Priority::kNotice, "stopped by " + signalName(*stopSource_->received()) +
                                               " before any send; nothing was sent");
        return;
      }
      printDiagnostic(Priority::kNotice,
                      stoppedText(ledger_->ledger(), ledger_->request(), ledger_->toSend()));
      return;
    case Ending::Kind::kJournalLost:
      printDiagnostic(Priority::kError, journalLostText(ledger_->ledger(), ledger_->toSend()));
      return;
    case Ending::Kind::kLimitReached:
      printDiagnostic(Priority::kNotice, notSentLine_);
      return;
    case Ending::Kind::kEnded:
      // What somebody is to run next, among what -p notice shows: only a journal lets a command
      // take up whom this run left.
      if (ledger_ && ledger_->journal() != nullptr) {
        if (const std::string left = leftText(ledger_->ledger()); !left.empty()) {
          printDiagnostic(Priority::kNotice, left);
        }
      }
      return;
    case Ending::Kind::kRefused:
      return;
  }
}

int NotifierRun::writeMetrics(int status) {
  if (!settings_ || !settings_->metricsFile) return status;
  metrics_.ended = std::chrono::system_clock::now();
  metrics_.duration = std::chrono::steady_clock::now() - startedSteady_;
  if (ledger_) {
    metrics_.unknown = ledger_->ledger().counts()[Standing::kInFlight];
    // The journal's standings are a series of its own, for a collector that watches a journal.
    if (ledger_->journal() != nullptr) metrics_.journal = ledger_->ledger().counts();
  }
  metrics_.exitStatus = status;
  if (const auto written = writeMetricsFile(*settings_->metricsFile, renderMetrics(metrics_));
      !written) {
    // A side matter: the broadcast went as it went, whatever became of its figures (a collector
    // notices a run that wrote none by their age).
    printDiagnostic(Priority::kWarning, written.error());
  }
  return status;
}

}  // namespace notifier
