/*
 * Records what happens to each recipient of a run, in memory or through a journal. Starts and
 * outcomes become records that pass through take, which writes to the journal first, if there is
 * one, then updates ledger_ and the failure summary. A recipient goes through started, waits until
 * cleared says yes, then ends in finished, notSent or withdrawn; noMoreStarts, then ended or
 * stopped, close the run. Without a journal the same calls work, and those that concern just the
 * file succeed at once.
 */
#include "notifier/run/run_ledger.h"

#include <utility>
#include <variant>

namespace notifier {

// The journal parameter has been moved from by now, so the body reads journal_. Without a journal
// an empty RunRecord still opens the segment whose counts untaken relies on.
RunLedger::RunLedger(JournalLedger ledger, JournalRequest request, std::size_t toSend,
                     std::optional<RunJournal> journal)
    : ledger_(std::move(ledger)), request_(request), toSend_(toSend), journal_(std::move(journal)) {
  // The run's segment begins: its figures count from here.
  static_cast<void>(
      ledger_.apply(journal_ ? JournalRecord(journal_->header()) : JournalRecord(RunRecord{})));
}

RunLedger RunLedger::inMemory(std::size_t recipients) {
  return RunLedger(JournalLedger(recipients), JournalRequest::kSend, recipients, std::nullopt);
}

std::expected<RunLedger, JournalFailure> RunLedger::start(
    const JournalDirectory& directory, std::uint64_t sequence, const std::string& identity,
    std::size_t recipients, std::size_t concurrency, JournalDevice& device,
    RunJournal::ClockReading now) {
  std::expected<RunJournal, JournalFailure> journal = RunJournal::start(
      directory, sequence, identity, recipients, concurrency, device, std::move(now));
  if (!journal) return std::unexpected(std::move(journal.error()));
  return RunLedger(JournalLedger(recipients), JournalRequest::kSend, recipients,
                   std::move(*journal));
}

std::expected<RunLedger, JournalFailure> RunLedger::resume(
    const JournalDirectory& directory, const std::string& fileName, const JournalContents& contents,
    JournalRequest request, std::size_t concurrency, JournalDevice& device,
    RunJournal::ClockReading now) {
  std::expected<RunJournal, JournalFailure> journal = RunJournal::resume(
      directory, fileName, contents, request, concurrency, device, std::move(now));
  if (!journal) return std::unexpected(std::move(journal.error()));
  // The number to send to is worked out from the standings as the file was read, before this run's
  // own segment changes them.
  return RunLedger(contents.ledger(), request, recipientsLeft(request, contents.counts()),
                   std::move(*journal));
}

bool RunLedger::sendsTo(std::size_t position) const {
  if (position < 1 || position > recipients()) return false;
  return notifier::sendsTo(request_, ledger_.standing(position));
}

std::size_t RunLedger::untaken() const {
  const std::size_t taken = ledger_.segmentCounts().total();
  // With 10 to send to and 7 taken, 3 are left. The comparison keeps the unsigned subtraction from
  // wrapping round.
  return toSend_ > taken ? toSend_ - taken : 0;
}

JournalTime RunLedger::now() const {
  return journal_ ? journalNow() : JournalTime{};
}

std::expected<void, JournalFailure> RunLedger::take(const JournalRecord& record) {
  if (journal_) {
    if (auto written = journal_->write(record, ledger_); !written) return written;
  }
  // The positions come from this run's own list, which the ledger was made for.
  static_cast<void>(ledger_.apply(record));
  // Reached once the record is written and taken, so an unwritten failure is not counted. A
  // NotSentRecord has a cause too, but does not enter the summary.
  if (const auto* failed = std::get_if<FailedRecord>(&record)) failures_.add(failed->cause);
  return {};
}

// The order matters: the reservation goes into the file before the start, and startWritten looks
// up the entry reserveFor left. An error from startWritten comes after the start was written and
// taken, so the ledger holds the start although the call fails.
std::expected<void, JournalFailure> RunLedger::started(std::size_t position) {
  if (journal_) {
    if (auto reserved = journal_->reserveFor(position, ledger_); !reserved) return reserved;
  }
  if (auto taken = take(StartedRecord{.recipient = position, .time = now()}); !taken) {
    return taken;
  }
  if (journal_) return journal_->startWritten(position, ledger_);
  return {};
}

bool RunLedger::cleared(std::size_t position) {
  return !journal_ || journal_->cleared(position);
}

std::expected<void, JournalFailure> RunLedger::finished(
    std::size_t position, const std::expected<void, DeliveryFailure>& result, int attempts) {
  const auto posts = static_cast<std::size_t>(attempts);
  if (result) {
    return take(DeliveredRecord{.recipient = position, .attempts = posts, .time = now()});
  }
  // One retry value gives two flags, so at most one is set: kMayPass sets retryable, kUncertain
  // sets uncertain, and any other value leaves both false.
  return take(FailedRecord{.recipient = position,
                           .attempts = posts,
                           .cause = result.error().cause,
                           .errcode = result.error().errcode,
                           .retryable = result.error().retry == Retry::kMayPass,
                           .uncertain = result.error().retry == Retry::kUncertain,
                           .time = now()});
}

std::expected<void, JournalFailure> RunLedger::notSent(std::size_t position,
                                                       const DeliveryFailure& why) {
  return take(NotSentRecord{.recipient = position, .cause = why.cause, .time = now()});
}

// Writes the same kind of record as notSent, with a fixed cause because there is no
// DeliveryFailure to take one from.
std::expected<void, JournalFailure> RunLedger::withdrawn(std::size_t position) {
  return take(NotSentRecord{
      .recipient = position, .cause = std::string(kStoppedBeforePostCause), .time = now()});
}

std::expected<void, JournalFailure> RunLedger::noMoreStarts() {
  if (!journal_) return {};
  return journal_->noMoreStarts(ledger_);
}

std::optional<RunLedger::Clock::time_point> RunLedger::nextSyncDue() const {
  if (!journal_) return std::nullopt;
  return journal_->nextSyncDue();
}

std::expected<void, JournalFailure> RunLedger::syncIfDue(Clock::time_point now) {
  if (!journal_) return {};
  return journal_->syncIfDue(now, ledger_);
}

// The journal reads its figures from ledger_, so call this once the run's outcomes have been
// taken.
std::expected<void, JournalFailure> RunLedger::ended(const std::string& summary) {
  if (!journal_) return {};
  return journal_->ended(summary, ledger_);
}

std::expected<void, JournalFailure> RunLedger::stopped(const std::string& signal) {
  if (!journal_) return {};
  return journal_->stopped(signal, ledger_);
}

}  // namespace notifier
