/*
 * Keeps a run's journal file ahead of its posts. A recipient is named in a reservation record,
 * then its start is written, and its post is cleared once the writer has synced as far as that
 * reservation. ahead_ holds the recipients reserved but not started; startWritten moves an entry
 * to covers_, where cleared looks it up, and a start or a sync can trigger the next reservation.
 * When a record cannot be written, lost marks what is left in ahead_ as started in the ledger
 * before the error goes back.
 */
#include "notifier/run/run_journal.h"

#include <utility>
#include <variant>
#include <vector>

#include "notifier/base/descriptor_limit.h"

namespace notifier {
namespace {

// A reservation holds the start it is written for and the sends at once ahead of it.
static_assert(kMaxConcurrency + 1 <= kMaxJournalReservation);

// Some requests share a kind: both resumes are written as kResume, and a fresh start as a plain
// kSend.
RunKind kindOf(JournalRequest request) {
  switch (request) {
    case JournalRequest::kResume:
    case JournalRequest::kResumeUnknown:
      return RunKind::kResume;
    case JournalRequest::kRetryFailed:
      return RunKind::kRetryFailed;
    case JournalRequest::kSend:
    case JournalRequest::kSendFresh:
      break;
  }
  return RunKind::kSend;
}

RunRecord headerFor(JournalRequest request, const std::string& identity, std::size_t recipients,
                    std::size_t concurrency) {
  return RunRecord{.kind = kindOf(request),
                   .identity = identity,
                   .started = journalNow(),
                   .recipients = recipients,
                   .concurrency = concurrency};
}

}  // namespace

std::expected<RunJournal, JournalFailure> RunJournal::start(
    const JournalDirectory& directory, std::uint64_t sequence, const std::string& identity,
    std::size_t recipients, std::size_t concurrency, JournalDevice& device, ClockReading now) {
  RunRecord header = headerFor(JournalRequest::kSend, identity, recipients, concurrency);
  // The header is moved into the RunJournal after create has written it, so header() gives the
  // ledger the same record as the file.
  std::expected<JournalWriter, JournalFailure> writer =
      JournalWriter::create(directory, sequence, header, now(), device);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return RunJournal(std::move(*writer), JournalRequest::kSend, std::move(header), concurrency,
                    std::move(now));
}

std::expected<RunJournal, JournalFailure> RunJournal::resume(
    const JournalDirectory& directory, const std::string& fileName, const JournalContents& contents,
    JournalRequest request, std::size_t concurrency, JournalDevice& device, ClockReading now) {
  // Identity and recipient count come from the journal itself, so the new segment agrees with what
  // the file already holds.
  RunRecord header =
      headerFor(request, contents.firstRun().identity, contents.recipients(), concurrency);
  std::expected<JournalWriter, JournalFailure> writer =
      JournalWriter::append(directory, fileName, header, now(), device);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return RunJournal(std::move(*writer), request, std::move(header), concurrency, std::move(now));
}

bool RunJournal::sendsTo(std::size_t position, const JournalLedger& ledger) const {
  if (position < 1 || position > ledger.recipients()) return false;
  return notifier::sendsTo(request_, ledger.standing(position));
}

// Call it while ahead_ still holds the reservations: each is applied as a start, then dropped so
// that a second failure does not apply it again. With 4 and 5 reserved when a write fails, both
// end up started with no outcome. A recipient whose own start record failed is still in ahead_ and
// is treated the same way.
std::unexpected<JournalFailure> RunJournal::lost(JournalFailure failure, JournalLedger& ledger) {
  for (const auto& [position, reservation] : ahead_) {
    static_cast<void>(ledger.apply(StartedRecord{.recipient = position, .time = journalNow()}));
  }
  ahead_.clear();
  return std::unexpected(std::move(failure));
}

std::expected<void, JournalFailure> RunJournal::reserveFor(std::size_t position,
                                                           JournalLedger& ledger) {
  // The queue goes in list order: what lies behind a start is never reserved ahead.
  nextToReserve_ = std::max(nextToReserve_, position + 1);
  if (ahead_.contains(position)) return {};
  return reserve(position, ledger);
}

std::expected<void, JournalFailure> RunJournal::write(const JournalRecord& record,
                                                      JournalLedger& ledger) {
  std::expected<void, JournalFailure> written;
  if (const auto* started = std::get_if<StartedRecord>(&record)) {
    written = writer_.recordStarted(*started);
  } else if (const auto* delivered = std::get_if<DeliveredRecord>(&record)) {
    written = writer_.recordDelivered(*delivered);
  } else if (const auto* failed = std::get_if<FailedRecord>(&record)) {
    written = writer_.recordFailed(*failed);
  } else if (const auto* notSent = std::get_if<NotSentRecord>(&record)) {
    written = writer_.recordNotSent(*notSent);
  }
  if (!written) return lost(std::move(written.error()), ledger);
  return written;
}

// Needs reserveFor to have succeeded for this position, as its entry in ahead_ is taken to exist.
// The record number moves to covers_, replacing an older one if the recipient was started before,
// and the place freed in ahead_ may make the next reservation due.
std::expected<void, JournalFailure> RunJournal::startWritten(std::size_t position,
                                                             JournalLedger& ledger) {
  const auto reserved = ahead_.find(position);
  covers_[position] = reserved->second;
  ahead_.erase(reserved);
  return reserveAheadIfDue(ledger);
}

bool RunJournal::cleared(std::size_t position) {
  const auto cover = covers_.find(position);
  if (cover == covers_.end()) return true;
  // If record 7 reserved this recipient, a sync through 6 holds the post back and one through 7
  // lets it go. The entry is then erased, and later calls return true by the test above.
  if (writer_.syncedThrough() < cover->second) return false;
  covers_.erase(cover);
  return true;
}

std::expected<void, JournalFailure> RunJournal::reserveAheadIfDue(JournalLedger& ledger) {
  // One reservation waits for the disk at a time. Where each sync is waited for, each reserves a
  // quarter of the sends at once or more: a record and a sync per start would hold the run to the
  // disk's pace.
  const std::size_t slack =
      writer_.syncsWaitedFor() ? std::max<std::size_t>(1, concurrency_ / 4) : 1;
  // With 16 sends at once and syncs waited for, slack is 4, so nothing is reserved until ahead_ is
  // down to 12. Otherwise slack is 1 and one free place is enough.
  if (lastReservation_ > writer_.syncedThrough() || ahead_.size() + slack > concurrency_) {
    return {};
  }
  return reserve(0, ledger);
}

std::expected<void, JournalFailure> RunJournal::reserve(std::size_t position,
                                                        JournalLedger& ledger) {
  ReservedRecord record{.recipients = {}, .time = journalNow()};
  std::vector<std::size_t> positions;
  if (position != 0) positions.push_back(position);
  // position is not counted in added, so ahead_ can hold concurrency_ + 1 until startWritten takes
  // it out: with 4 at once and ten recipients to send to, the first start reserves 1 to 5.
  // nextToReserve_ also moves past recipients this run skips.
  for (std::size_t added = 0;
       ahead_.size() + added < concurrency_ && nextToReserve_ <= ledger.recipients();
       ++nextToReserve_) {
    if (!sendsTo(nextToReserve_, ledger)) continue;
    positions.push_back(nextToReserve_);
    ++added;
  }
  if (positions.empty()) return {};
  std::ranges::sort(positions);
  // Neighbours are folded into ranges, which needs ascending order: 3, 9, 10 become 3 to 3 and 9
  // to 10.
  for (const std::size_t each : positions) {
    if (!record.recipients.empty() && record.recipients.back().last + 1 == each) {
      record.recipients.back().last = each;
    } else {
      record.recipients.push_back({.first = each, .last = each});
    }
  }
  if (auto written = writer_.recordReserved(record); !written) {
    return lost(std::move(written.error()), ledger);
  }
  lastReservation_ = writer_.written();
  for (const std::size_t each : positions) ahead_.emplace(each, lastReservation_);
  writer_.syncSoon();
  const auto synced = writer_.syncIfDue(now_());
  if (!synced) return lost(synced.error(), ledger);
  return {};
}

std::expected<void, JournalFailure> RunJournal::noMoreStarts(JournalLedger& ledger) {
  // Past the end of the list, so a later syncIfDue finds nobody to reserve ahead.
  nextToReserve_ = ledger.recipients() + 1;
  if (ahead_.empty()) return {};
  if (auto recorded = writer_.recordUnreserved({.time = journalNow()}); !recorded) {
    return lost(std::move(recorded.error()), ledger);
  }
  ahead_.clear();
  return {};
}

std::expected<void, JournalFailure> RunJournal::syncIfDue(Clock::time_point now,
                                                          JournalLedger& ledger) {
  const auto synced = writer_.syncIfDue(now);
  if (!synced) return lost(synced.error(), ledger);
  // The sync may just have put the last reservation on the disk, which is what held the next one
  // back.
  return reserveAheadIfDue(ledger);
}

std::expected<void, JournalFailure> RunJournal::ended(const std::string& summary,
                                                      JournalLedger& ledger) {
  // Segment counts, not totals: a continued journal also holds the outcomes of earlier runs.
  const StandingCounts& ours = ledger.segmentCounts();
  if (auto recorded = writer_.recordEnd({.time = journalNow(),
                                         .delivered = ours[Standing::kDelivered],
                                         .failed = ours.failed(),
                                         .summary = summary});
      !recorded) {
    return lost(std::move(recorded.error()), ledger);
  }
  // A reader takes the reservations left as never used.
  ahead_.clear();
  return writer_.finish();
}

std::expected<void, JournalFailure> RunJournal::stopped(const std::string& signal,
                                                        JournalLedger& ledger) {
  // Counted over the whole journal, unlike the figures in ended: of 10 recipients with 3 not
  // started, 7 is written, whichever run started them.
  const std::size_t startedInAll = ledger.recipients() - ledger.counts()[Standing::kNotStarted];
  if (auto recorded = writer_.recordStopped({.time = journalNow(),
                                             .signal = signal,
                                             .started = startedInAll,
                                             .recipients = ledger.recipients()});
      !recorded) {
    return lost(std::move(recorded.error()), ledger);
  }
  ahead_.clear();
  return writer_.finish();
}

}  // namespace notifier
