// The run's journal: one JSON Lines file in NOTIFIER_JOURNAL_DIR, made afresh by a run and
// continued by --resume, --resume=unknown and --retry-failed. It is what writes and syncs the
// run's ledger (run_ledger.h): each record goes to the file before the ledger takes it, and the
// reservations that let a post go out only once a synced record names its recipient are kept
// here. Which journal a run takes is decided by chooseJournal (journal/journal_choice.h); this is
// the journal once chosen.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "notifier/journal/journal_choice.h"
#include "notifier/journal/journal_ledger.h"
#include "notifier/journal/journal_reader.h"
#include "notifier/journal/journal_record.h"
#include "notifier/journal/journal_writer.h"

namespace notifier {

class RunJournal {
 public:
  using Clock = std::chrono::steady_clock;
  // The run's clock, which times the journal's syncs: its event loop's, so that they keep to the
  // same time as the loop that wakes for them.
  using ClockReading = std::function<Clock::time_point()>;

  // A new journal numbered `sequence` in `directory`, for a run (plain or --fresh) of
  // `recipients` recipients of the run `identity`, its bytes written through `device`, its syncs
  // timed by `now`. Fails as JournalWriter::create does.
  static std::expected<RunJournal, JournalFailure> start(
      const JournalDirectory& directory, std::uint64_t sequence, const std::string& identity,
      std::size_t recipients, std::size_t concurrency,
      JournalDevice& device = systemJournalDevice(), ClockReading now = &Clock::now);

  // A new segment of the journal `fileName` of `directory`, read as `contents`, for `request`
  // (kResume, kResumeUnknown or kRetryFailed). Fails as JournalWriter::append does.
  static std::expected<RunJournal, JournalFailure> resume(
      const JournalDirectory& directory, const std::string& fileName,
      const JournalContents& contents, JournalRequest request, std::size_t concurrency,
      JournalDevice& device = systemJournalDevice(), ClockReading now = &Clock::now);

  const std::string& path() const { return writer_.path(); }
  // The record that began this run's segment, already written: the ledger takes it first.
  const RunRecord& header() const { return header_; }

  // Each of the calls below is given the run's ledger: whom it sends to says what to reserve, and
  // when the journal fails, the ledger is made to say what the file then says (a reader takes each
  // recipient reserved and not started by a run without an end record as started). Each fails as
  // JournalWriter's records do ("cannot write journal <path>: <reason>").
  //
  // A start is covered by a reservation (ReservedRecord): the journal reserves, ahead of the
  // starts, the next recipients this run sends to, in list order, and syncs each reservation at
  // once, while the posts it does not cover yet are in flight, so that a post waits for the disk
  // only when the reservations fall behind. A recipient started that no reservation holds (the
  // first, or one refused for a limit and started again) is reserved with its start. At most
  // `concurrency` recipients are reserved and not started at a time, so that a power cut leaves
  // at most twice as many unknown: those under way and those reserved.

  // Before the start of `position` is written: reserves it, unless a reservation holds it.
  std::expected<void, JournalFailure> reserveFor(std::size_t position, JournalLedger& ledger);
  // Writes `record` (a start, an outcome or a start handed back), for the ledger to take once it
  // is written.
  std::expected<void, JournalFailure> write(const JournalRecord& record, JournalLedger& ledger);
  // After the start of `position` was written and taken: its reservation now covers its post,
  // and the reservations ahead are renewed when due.
  std::expected<void, JournalFailure> startWritten(std::size_t position, JournalLedger& ledger);
  // Whether the reservation that covers the start of `position` is on the disk, so that its post
  // may go out: the run's order is record the start, sync the record that names the recipient,
  // post. True for a position not started.
  bool cleared(std::size_t position);
  // The sending is over: nobody more starts, and the reservations not started go (an unreserved
  // record, when there are any), so that the run's figures hold whether or not its end record
  // can be written after them.
  std::expected<void, JournalFailure> noMoreStarts(JournalLedger& ledger);
  std::optional<Clock::time_point> nextSyncDue() const { return writer_.nextSyncDue(); }
  std::expected<void, JournalFailure> syncIfDue(Clock::time_point now, JournalLedger& ledger);
  // The end of the run's segment: this run's figures and summary line, or the signal that stopped
  // it. Syncs the journal to the disk.
  std::expected<void, JournalFailure> ended(const std::string& summary, JournalLedger& ledger);
  std::expected<void, JournalFailure> stopped(const std::string& signal, JournalLedger& ledger);

 private:
  RunJournal(JournalWriter writer, JournalRequest request, RunRecord header,
             std::size_t concurrency, ClockReading now)
      : writer_(std::move(writer)),
        request_(request),
        header_(std::move(header)),
        concurrency_(std::max<std::size_t>(concurrency, 1)),
        now_(std::move(now)) {}

  bool sendsTo(std::size_t position, const JournalLedger& ledger) const;
  // Reserves `position` (0 for none), and the recipients after the last reserved that this run
  // sends to, up to `concurrency_` reserved and not started; syncs the record at once, or starts
  // its sync.
  std::expected<void, JournalFailure> reserve(std::size_t position, JournalLedger& ledger);
  // Reserves ahead once the last reservation is on the disk and enough of it has been started.
  std::expected<void, JournalFailure> reserveAheadIfDue(JournalLedger& ledger);
  // The journal failed: no end record will follow, and a reader takes each recipient reserved
  // and not started as possibly posted to (started, with no outcome); so does the ledger, which
  // says what the file says.
  std::unexpected<JournalFailure> lost(JournalFailure failure, JournalLedger& ledger);

  JournalWriter writer_;
  JournalRequest request_;
  RunRecord header_;
  std::size_t concurrency_;
  ClockReading now_;
  // Reserved and not started (or started, and its record not written): by position, the number
  // of the record that reserved it.
  std::map<std::size_t, std::uint64_t> ahead_;
  // Started and not yet seen cleared: by position, the number of the record that reserved it.
  std::unordered_map<std::size_t, std::uint64_t> covers_;
  std::size_t nextToReserve_ = 1;      // the first position no reservation has looked at
  std::uint64_t lastReservation_ = 0;  // the number of the last reservation record
};

}  // namespace notifier
