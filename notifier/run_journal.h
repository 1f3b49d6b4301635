// The run's journal: one JSON Lines file in NOTIFIER_JOURNAL_DIR for each run, made afresh by a run
// and continued by --resume and --retry-failed, which also learn from it whom to send to.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "notifier/command_line.h"
#include "notifier/delivery/delivery_failure.h"
#include "notifier/journal/journal_reader.h"
#include "notifier/journal/journal_writer.h"

namespace notifier {

// Why no journal could be opened for the run.
struct JournalOpenFailure {
  enum class Kind {
    kNoJournal,    // --resume, --retry-failed: none continues this message and configuration
    kDamaged,      // the newest journal for this run is damaged beyond a last line cut short
    kCannotWrite,  // the journal cannot be made or written
  };
  Kind kind;
  std::string text;
};

class RunJournal {
 public:
  using Clock = std::chrono::steady_clock;

  // For a run (Command::kRun): makes a new journal in `directory` for `recipients` recipients of
  // the run `identity`. For --resume (kResume, kResumeUnknown): continues the newest journal of
  // the directory whose identity is `identity` and whose last run did not end, or was stopped by a
  // signal (for --resume=unknown also one that ended with recipients whose outcome is unknown). For
  // --retry-failed: continues the newest journal whose identity is `identity`. Each continued
  // journal gets a new segment. Fails with kNoJournal (no such journal, naming the directory),
  // kDamaged (the reader's "journal <path> line <L>: ..."; the journals are read newest first, and
  // the first damaged one met before a match refuses the run, since it may be the one meant), or
  // kCannotWrite. Never prints.
  static std::expected<RunJournal, JournalOpenFailure> open(const std::string& directory,
                                                            Command command,
                                                            const std::string& identity,
                                                            std::size_t recipients,
                                                            std::size_t concurrency);

  const std::string& path() const { return writer_.path(); }
  // Whether this run sends to the recipient at `position`: everyone, for a new journal; for a
  // resume, those no run started (and, for --resume=unknown, those whose outcome is unknown); for
  // --retry-failed, those whose last outcome was a failure that may pass.
  bool sendsTo(std::size_t position) const;
  // How many recipients this run sends to.
  std::size_t toSend() const { return toSend_; }
  // For a resume: the positions of the recipients started by an earlier run with no outcome
  // recorded (in flight when it was killed: at most the concurrency for each kill), which a plain
  // --resume does not send to again.
  const std::vector<std::size_t>& unknown() const { return unknown_; }
  // Recipients started by the earlier runs of this journal.
  std::size_t startedBefore() const { return startedBefore_; }

  // Records as their names say; each fails as JournalWriter's records do ("cannot write journal
  // <path>: <reason>").
  std::expected<void, std::string> started(std::size_t position);
  std::expected<void, std::string> finished(std::size_t position,
                                            const std::expected<void, DeliveryFailure>& result,
                                            int attempts);
  std::optional<Clock::time_point> nextSyncDue() const { return writer_.nextSyncDue(); }
  std::expected<void, std::string> syncIfDue(Clock::time_point now);
  // The end of the run's segment: its figures and summary line, or the signal that stopped it
  // after `startedInAll` recipients were started (by this run and the earlier ones). Syncs the
  // journal to the disk.
  std::expected<void, std::string> ended(std::size_t delivered, std::size_t failed,
                                         const std::string& summary);
  std::expected<void, std::string> stopped(const std::string& signal, std::size_t startedInAll);

 private:
  RunJournal(JournalWriter writer, std::size_t recipients)
      : writer_(std::move(writer)), recipients_(recipients) {}

  JournalWriter writer_;
  std::size_t recipients_;
  // For a continued journal, who this run sends to, by position - 1; empty: everyone.
  std::vector<bool> sendsTo_;
  std::size_t toSend_ = 0;
  std::vector<std::size_t> unknown_;
  std::size_t startedBefore_ = 0;
};

}  // namespace notifier
