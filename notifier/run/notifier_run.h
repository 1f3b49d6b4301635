// One run that sends: a plain run, --fresh, --resume, --resume=unknown or --retry-failed. Its
// phases follow each other in a fixed order (settings and lock, start-up, inputs, journal, status
// check, delivery); any of them may end the run, and every ending goes through one conclusion
// that writes the journal's end, the metrics file and the exit status the same way.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "notifier/base/event_loop.h"
#include "notifier/command_line.h"
#include "notifier/delivery/delivery_engine.h"
#include "notifier/input/input_files.h"
#include "notifier/input/recipients.h"
#include "notifier/journal/directory_lock.h"
#include "notifier/journal/run_identity.h"
#include "notifier/run/metrics_file.h"
#include "notifier/run/run_ledger.h"
#include "notifier/run/run_outside.h"
#include "notifier/run/stop_signals.h"
#include "notifier/settings.h"
#include "util/cryption.h"

namespace notifier {

// What a command that sends asks of the journals.
JournalRequest journalRequestOf(Command command);

class NotifierRun {
 public:
  // A run of `command` (one of the commands that send) with the process's command line, reaching
  // its outside through `outside`, which must outlive the run.
  NotifierRun(Command command, int argc, const char* const* argv, const RunOutside& outside);
  NotifierRun(const NotifierRun&) = delete;
  NotifierRun& operator=(const NotifierRun&) = delete;
  ~NotifierRun();

  // Runs the phases and returns the exit status (exit_status.h), also for an unusable key, whose
  // message is the last thing on standard output. Prints the run's fixed lines on standard
  // output and its diagnostics on standard error. Call once.
  int execute();

 private:
  // How the run ended, for conclude().
  struct Ending {
    enum class Kind {
      kRefused,       // a phase refused to go on: `status` says why; nothing (more) was sent
      kEnded,         // the run reached its end; `stepFailed` counts under strict exit
      kStopped,       // a stop signal came while somebody was left to start
      kJournalLost,   // the journal could not be written: nothing started after that
      kLimitReached,  // a limit of the account stopped the starts: recipients are not sent
    };
    Kind kind = Kind::kEnded;
    int status = 0;
    bool stepFailed = false;
    // What the journal's end record says of a run that ended: its failures' summary, or why
    // nothing was sent.
    std::string summary;

    static Ending refused(int status) { return {Kind::kRefused, status, false, {}}; }
    static Ending ended(bool stepFailed, std::string summary) {
      return {Kind::kEnded, 0, stepFailed, std::move(summary)};
    }
    static Ending stopped() { return {Kind::kStopped, 0, false, {}}; }
    static Ending journalLost() { return {Kind::kJournalLost, 0, false, {}}; }
    static Ending limitReached(std::string summary) {
      return {Kind::kLimitReached, 0, false, std::move(summary)};
    }
  };

  std::optional<Ending> settingsAndLock();
  std::optional<Ending> startUp();
  std::optional<Ending> inputs();
  std::optional<Ending> openJournal();
  std::optional<Ending> statusCheck();
  Ending delivery();
  int conclude(const Ending& ending);

  // Parts of the phases and of the conclusion.
  std::optional<Ending> journalRefused(int status, const std::string& text);
  std::optional<Ending> stoppedHere();
  StopRequest stopRequest() const;
  int exitStatusOf(const Ending& ending) const;
  bool closeJournal(const Ending& ending);
  std::string unusableKeyText() const;
  void pruneJournalDirectory(std::chrono::days keep);
  void reportUnknown() const;
  void reportEnding(const Ending& ending) const;
  int writeMetrics(int status);

  Command command_;
  int argc_;
  const char* const* argv_;
  const RunOutside& outside_;
  std::chrono::steady_clock::time_point startedSteady_;

  std::optional<Settings> settings_;
  std::optional<DirectoryLock> lock_;
  std::unique_ptr<StopSource> stopSource_;
  // Declared before what runs on it, so that it outlives them.
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<TokenSource> tokens_;
  std::unique_ptr<WechatTransport> transport_;

  MessageText message_;
  bool inputFault_ = false;
  std::optional<RunIdentity> identity_;
  std::optional<util::IdentifierCipher> cipher_;
  std::unique_ptr<DecipheredRecipients> recipients_;
  // Where each recipient stands, kept from the journal phase on, in memory without a journal.
  std::optional<RunLedger> ledger_;

  RunMetrics metrics_;
  // The line that says what a limit of the account left unsent.
  std::string notSentLine_;
  // The failures' summary of the delivery, printed among the run's last lines.
  std::string summaryLine_;
};

}  // namespace notifier
