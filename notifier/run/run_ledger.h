// Where each recipient of the run stands, kept by every run: whom the run sends to, and every
// figure and line it gives, come from here, with or without a journal. Without NOTIFIER_JOURNAL_DIR
// the ledger lives in memory only; with it, the run's journal (run_journal.h) writes and syncs
// each change before the ledger takes it, so that the ledger says what the file says: a record not
// written is not taken.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "notifier/delivery/delivery_failure.h"
#include "notifier/journal/journal_choice.h"
#include "notifier/journal/journal_ledger.h"
#include "notifier/journal/journal_reader.h"
#include "notifier/journal/journal_record.h"
#include "notifier/run/failure_summary.h"
#include "notifier/run/run_journal.h"

namespace notifier {

class RunLedger {
 public:
  using Clock = RunJournal::Clock;

  // A run without a journal: `recipients` recipients (positions 1 to N), all to send to. Nothing
  // it records can fail.
  static RunLedger inMemory(std::size_t recipients);
  // A run that begins a new journal (RunJournal::start), sending to all its recipients.
  static std::expected<RunLedger, JournalFailure> start(
      const JournalDirectory& directory, std::uint64_t sequence, const std::string& identity,
      std::size_t recipients, std::size_t concurrency,
      JournalDevice& device = systemJournalDevice(), RunJournal::ClockReading now = &Clock::now);
  // A run that continues the journal `fileName`, read as `contents` (RunJournal::resume), sending
  // to those `request` reaches (journal_choice.h).
  static std::expected<RunLedger, JournalFailure> resume(
      const JournalDirectory& directory, const std::string& fileName,
      const JournalContents& contents, JournalRequest request, std::size_t concurrency,
      JournalDevice& device = systemJournalDevice(), RunJournal::ClockReading now = &Clock::now);

  // The journal that writes this ledger; null without one.
  const RunJournal* journal() const { return journal_ ? &*journal_ : nullptr; }
  JournalRequest request() const { return request_; }
  std::size_t recipients() const { return ledger_.recipients(); }
  // Whether this run sends to the recipient at `position`, by where it stands. A run starts each
  // recipient it has not reached yet from the standing it found, so asking as the run goes is
  // asking of the standing before it.
  bool sendsTo(std::size_t position) const;
  // How many recipients this run set out to send to.
  std::size_t toSend() const { return toSend_; }
  // Of those, how many it has not taken (not started, or every start handed back): the
  // recipients a limit of the account left unsent, once the sending is over.
  std::size_t untaken() const;
  // Where every recipient stands after the records taken so far; its segment counts are this
  // run's.
  const JournalLedger& ledger() const { return ledger_; }
  // This run's failures, by cause in the order first met, every cause under its own name.
  const FailureSummary& failures() const { return failures_; }

  // Records as their names say, each written first when there is a journal (see RunJournal for
  // the reservations that cover a start) and taken once written. Each fails only with a journal,
  // as JournalWriter's records do ("cannot write journal <path>: <reason>").
  std::expected<void, JournalFailure> started(std::size_t position);
  // Whether the post to `position` may go out (RunJournal::cleared); always without a journal.
  bool cleared(std::size_t position);
  std::expected<void, JournalFailure> finished(std::size_t position,
                                               const std::expected<void, DeliveryFailure>& result,
                                               int attempts);
  // The send to `position` found a limit of the account: its start is handed back.
  std::expected<void, JournalFailure> notSent(std::size_t position, const DeliveryFailure& why);
  // A stop at once gave the send to `position` up before any of its post went out: its start is
  // handed back (kStoppedBeforePostCause).
  std::expected<void, JournalFailure> withdrawn(std::size_t position);
  // The sending is over (RunJournal::noMoreStarts).
  std::expected<void, JournalFailure> noMoreStarts();
  // The journal's syncs; none without a journal.
  std::optional<Clock::time_point> nextSyncDue() const;
  std::expected<void, JournalFailure> syncIfDue(Clock::time_point now);
  // The journal's end record: this run's summary line, or the signal that stopped it. Nothing to
  // do without a journal.
  std::expected<void, JournalFailure> ended(const std::string& summary);
  std::expected<void, JournalFailure> stopped(const std::string& signal);

 private:
  RunLedger(JournalLedger ledger, JournalRequest request, std::size_t toSend,
            std::optional<RunJournal> journal);

  // Writes `record` when there is a journal, then takes it.
  std::expected<void, JournalFailure> take(const JournalRecord& record);
  // A record's time: only a journal writes it down.
  JournalTime now() const;

  JournalLedger ledger_;
  JournalRequest request_;
  std::size_t toSend_;
  std::optional<RunJournal> journal_;
  FailureSummary failures_;
};

}  // namespace notifier
