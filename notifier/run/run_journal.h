// The run's journal: one JSON Lines file in NOTIFIER_JOURNAL_DIR, made afresh by a run and
// continued by --resume, --resume=unknown and --retry-failed, and beside it the ledger of where
// each recipient stands, which takes every record as it is written: whom this run sends to, and
// every figure the run gives, come from there. Which journal a run takes is decided by
// chooseJournal (journal/journal_choice.h); this is the journal once chosen.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "notifier/delivery/delivery_failure.h"
#include "notifier/journal/journal_choice.h"
#include "notifier/journal/journal_ledger.h"
#include "notifier/journal/journal_reader.h"
#include "notifier/journal/journal_writer.h"

namespace notifier {

class RunJournal {
 public:
  using Clock = std::chrono::steady_clock;

  // A new journal numbered `sequence` in `directory`, for a run (plain or --fresh) of
  // `recipients` recipients of the run `identity`, its bytes written through `device`. Fails as
  // JournalWriter::create does.
  static std::expected<RunJournal, JournalFailure> start(
      const JournalDirectory& directory, std::uint64_t sequence, const std::string& identity,
      std::size_t recipients, std::size_t concurrency,
      JournalDevice& device = systemJournalDevice());

  // A new segment of the journal `fileName` of `directory`, read as `contents`, for `request`
  // (kResume, kResumeUnknown or kRetryFailed), which sends to those sendsTo (journal_choice.h)
  // names. Fails as JournalWriter::append does.
  static std::expected<RunJournal, JournalFailure> resume(
      const JournalDirectory& directory, const std::string& fileName,
      const JournalContents& contents, JournalRequest request, std::size_t concurrency,
      JournalDevice& device = systemJournalDevice());

  const std::string& path() const { return writer_.path(); }
  JournalRequest request() const { return request_; }
  std::size_t recipients() const { return ledger_.recipients(); }
  // Whether this run sends to the recipient at `position`, by where it stands. A run starts each
  // recipient it has not reached yet from the standing it found, so asking as the run goes is
  // asking of the standing before it.
  bool sendsTo(std::size_t position) const;
  // How many recipients this run set out to send to.
  std::size_t toSend() const { return toSend_; }
  // Where every recipient stands after the records written so far; its segment counts are this
  // run's.
  const JournalLedger& ledger() const { return ledger_; }

  // Records as their names say, each applied to the ledger once written; each fails as
  // JournalWriter's records do ("cannot write journal <path>: <reason>"), and a record not
  // written is not applied, so that the ledger says what the file says.
  //
  // A start is covered by a reservation (ReservedRecord): the journal reserves, ahead of the
  // starts, the next recipients this run sends to, in list order, and syncs each reservation at
  // once, while the posts it does not cover yet are in flight, so that a post waits for the disk
  // only when the reservations fall behind. A recipient started that no reservation holds (the
  // first, or one refused for a limit and started again) is reserved with its start. At most
  // `concurrency` recipients are reserved and not started at a time, so that a power cut leaves
  // at most twice as many unknown: those under way and those reserved.
  std::expected<void, JournalFailure> started(std::size_t position);
  // Whether the reservation that covers the start of `position` is on the disk, so that its post
  // may go out: the run's order is record the start, sync the record that names the recipient,
  // post. True for a position not started.
  bool cleared(std::size_t position);
  std::expected<void, JournalFailure> finished(std::size_t position,
                                               const std::expected<void, DeliveryFailure>& result,
                                               int attempts);
  // The send to `position` found a limit of the account: its start is handed back.
  std::expected<void, JournalFailure> notSent(std::size_t position, const DeliveryFailure& why);
  // A stop at once gave the send to `position` up before any of its post went out: its start is
  // handed back (kStoppedBeforePostCause).
  std::expected<void, JournalFailure> withdrawn(std::size_t position);
  // The sending is over: nobody more starts, and the reservations not started go (an unreserved
  // record, when there are any), so that the run's figures hold whether or not its end record
  // can be written after them. Fails as the records do.
  std::expected<void, JournalFailure> noMoreStarts();
  std::optional<Clock::time_point> nextSyncDue() const { return writer_.nextSyncDue(); }
  std::expected<void, JournalFailure> syncIfDue(Clock::time_point now);
  // The end of the run's segment: this run's figures and summary line, or the signal that stopped
  // it. Syncs the journal to the disk.
  std::expected<void, JournalFailure> ended(const std::string& summary);
  std::expected<void, JournalFailure> stopped(const std::string& signal);

 private:
  RunJournal(JournalWriter writer, JournalRequest request, JournalLedger ledger,
             std::size_t concurrency)
      : writer_(std::move(writer)),
        request_(request),
        ledger_(std::move(ledger)),
        concurrency_(std::max<std::size_t>(concurrency, 1)) {}

  // Reserves `position` (0 for none), and the recipients after the last reserved that this run
  // sends to, up to `concurrency_` reserved and not started; syncs the record at once, or starts
  // its sync.
  std::expected<void, JournalFailure> reserve(std::size_t position);
  // Reserves ahead once the last reservation is on the disk and enough of it has been started.
  std::expected<void, JournalFailure> reserveAheadIfDue();

  // Applies a record that was written.
  std::expected<void, JournalFailure> applied(std::expected<void, JournalFailure> written,
                                              const JournalRecord& record);
  // The journal failed: no end record will follow, and a reader takes each recipient reserved
  // and not started as possibly posted to (started, with no outcome); so does the ledger, which
  // says what the file says.
  std::unexpected<JournalFailure> lost(JournalFailure failure);

  JournalWriter writer_;
  JournalRequest request_;
  JournalLedger ledger_;
  std::size_t toSend_ = 0;
  std::size_t concurrency_;
  // Reserved and not started (or started, and its record not written): by position, the number
  // of the record that reserved it.
  std::map<std::size_t, std::uint64_t> ahead_;
  // Started and not yet seen cleared: by position, the number of the record that reserved it.
  std::unordered_map<std::size_t, std::uint64_t> covers_;
  std::size_t nextToReserve_ = 1;      // the first position no reservation has looked at
  std::uint64_t lastReservation_ = 0;  // the number of the last reservation record
};

}  // namespace notifier
