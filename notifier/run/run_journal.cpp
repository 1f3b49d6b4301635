#include "notifier/run/run_journal.h"

#include <utility>
#include <vector>

#include "notifier/base/descriptor_limit.h"

namespace notifier {
namespace {

// A reservation holds the start it is written for and the sends at once ahead of it.
static_assert(kMaxConcurrency + 1 <= kMaxJournalReservation);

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
    std::size_t recipients, std::size_t concurrency, JournalDevice& device) {
  const RunRecord header = headerFor(JournalRequest::kSend, identity, recipients, concurrency);
  std::expected<JournalWriter, JournalFailure> writer =
      JournalWriter::create(directory, sequence, header, Clock::now(), device);
  if (!writer) return std::unexpected(std::move(writer.error()));
  RunJournal journal(std::move(*writer), JournalRequest::kSend, JournalLedger(recipients),
                     concurrency);
  static_cast<void>(journal.ledger_.apply(header));
  journal.toSend_ = recipients;
  return journal;
}

std::expected<RunJournal, JournalFailure> RunJournal::resume(
    const JournalDirectory& directory, const std::string& fileName, const JournalContents& contents,
    JournalRequest request, std::size_t concurrency, JournalDevice& device) {
  const RunRecord header =
      headerFor(request, contents.firstRun().identity, contents.recipients(), concurrency);
  std::expected<JournalWriter, JournalFailure> writer =
      JournalWriter::append(directory, fileName, header, Clock::now(), device);
  if (!writer) return std::unexpected(std::move(writer.error()));
  RunJournal journal(std::move(*writer), request, contents.ledger(), concurrency);
  static_cast<void>(journal.ledger_.apply(header));
  journal.toSend_ = recipientsLeft(request, contents.counts());
  return journal;
}

bool RunJournal::sendsTo(std::size_t position) const {
  if (position < 1 || position > recipients()) return false;
  return notifier::sendsTo(request_, ledger_.standing(position));
}

std::expected<void, JournalFailure> RunJournal::applied(std::expected<void, JournalFailure> written,
                                                        const JournalRecord& record) {
  if (!written) return lost(std::move(written.error()));
  // The positions come from this run's own list, which the ledger was made for.
  static_cast<void>(ledger_.apply(record));
  return written;
}

std::unexpected<JournalFailure> RunJournal::lost(JournalFailure failure) {
  for (const auto& [position, reservation] : ahead_) {
    static_cast<void>(ledger_.apply(StartedRecord{.recipient = position, .time = journalNow()}));
  }
  ahead_.clear();
  return std::unexpected(std::move(failure));
}

std::expected<void, JournalFailure> RunJournal::started(std::size_t position) {
  // The queue goes in list order: what lies behind a start is never reserved ahead.
  nextToReserve_ = std::max(nextToReserve_, position + 1);
  if (!ahead_.contains(position)) {
    if (auto covered = reserve(position); !covered) return covered;
  }
  const StartedRecord record{.recipient = position, .time = journalNow()};
  if (auto recorded = applied(writer_.recordStarted(record), record); !recorded) return recorded;
  const auto reserved = ahead_.find(position);
  covers_[position] = reserved->second;
  ahead_.erase(reserved);
  return reserveAheadIfDue();
}

bool RunJournal::cleared(std::size_t position) {
  const auto cover = covers_.find(position);
  if (cover == covers_.end()) return true;
  if (writer_.syncedThrough() < cover->second) return false;
  covers_.erase(cover);
  return true;
}

std::expected<void, JournalFailure> RunJournal::reserveAheadIfDue() {
  // One reservation waits for the disk at a time. Where each sync is waited for, each reserves a
  // quarter of the sends at once or more: a record and a sync per start would hold the run to the
  // disk's pace.
  const std::size_t slack =
      writer_.syncsWaitedFor() ? std::max<std::size_t>(1, concurrency_ / 4) : 1;
  if (lastReservation_ > writer_.syncedThrough() || ahead_.size() + slack > concurrency_) {
    return {};
  }
  return reserve(0);
}

std::expected<void, JournalFailure> RunJournal::reserve(std::size_t position) {
  ReservedRecord record{.recipients = {}, .time = journalNow()};
  std::vector<std::size_t> positions;
  if (position != 0) positions.push_back(position);
  for (std::size_t added = 0;
       ahead_.size() + added < concurrency_ && nextToReserve_ <= recipients(); ++nextToReserve_) {
    if (!sendsTo(nextToReserve_)) continue;
    positions.push_back(nextToReserve_);
    ++added;
  }
  if (positions.empty()) return {};
  std::ranges::sort(positions);
  for (const std::size_t each : positions) {
    if (!record.recipients.empty() && record.recipients.back().last + 1 == each) {
      record.recipients.back().last = each;
    } else {
      record.recipients.push_back({.first = each, .last = each});
    }
  }
  if (auto written = writer_.recordReserved(record); !written) {
    return lost(std::move(written.error()));
  }
  lastReservation_ = writer_.written();
  for (const std::size_t each : positions) ahead_.emplace(each, lastReservation_);
  writer_.syncSoon();
  const auto synced = writer_.syncIfDue(Clock::now());
  if (!synced) return lost(synced.error());
  return {};
}

std::expected<void, JournalFailure> RunJournal::finished(
    std::size_t position, const std::expected<void, DeliveryFailure>& result, int attempts) {
  const auto posts = static_cast<std::size_t>(attempts);
  if (result) {
    const DeliveredRecord record{.recipient = position, .attempts = posts, .time = journalNow()};
    return applied(writer_.recordDelivered(record), record);
  }
  const FailedRecord record{.recipient = position,
                            .attempts = posts,
                            .cause = result.error().cause,
                            .errcode = result.error().errcode,
                            .retryable = result.error().retry == Retry::kMayPass,
                            .uncertain = result.error().retry == Retry::kUncertain,
                            .time = journalNow()};
  return applied(writer_.recordFailed(record), record);
}

std::expected<void, JournalFailure> RunJournal::notSent(std::size_t position,
                                                        const DeliveryFailure& why) {
  const NotSentRecord record{.recipient = position, .cause = why.cause, .time = journalNow()};
  return applied(writer_.recordNotSent(record), record);
}

std::expected<void, JournalFailure> RunJournal::withdrawn(std::size_t position) {
  const NotSentRecord record{
      .recipient = position, .cause = std::string(kStoppedBeforePostCause), .time = journalNow()};
  return applied(writer_.recordNotSent(record), record);
}

std::expected<void, JournalFailure> RunJournal::noMoreStarts() {
  nextToReserve_ = recipients() + 1;
  if (ahead_.empty()) return {};
  if (auto recorded = writer_.recordUnreserved({.time = journalNow()}); !recorded) {
    return lost(std::move(recorded.error()));
  }
  ahead_.clear();
  return {};
}

std::expected<void, JournalFailure> RunJournal::syncIfDue(Clock::time_point now) {
  const auto synced = writer_.syncIfDue(now);
  if (!synced) return lost(synced.error());
  return reserveAheadIfDue();
}

std::expected<void, JournalFailure> RunJournal::ended(const std::string& summary) {
  const StandingCounts& ours = ledger_.segmentCounts();
  if (auto recorded = writer_.recordEnd({.time = journalNow(),
                                         .delivered = ours[Standing::kDelivered],
                                         .failed = ours.failed(),
                                         .summary = summary});
      !recorded) {
    return lost(std::move(recorded.error()));
  }
  // A reader takes the reservations left as never used.
  ahead_.clear();
  return writer_.finish();
}

std::expected<void, JournalFailure> RunJournal::stopped(const std::string& signal) {
  const std::size_t startedInAll = recipients() - ledger_.counts()[Standing::kNotStarted];
  if (auto recorded = writer_.recordStopped({.time = journalNow(),
                                             .signal = signal,
                                             .started = startedInAll,
                                             .recipients = recipients()});
      !recorded) {
    return lost(std::move(recorded.error()));
  }
  ahead_.clear();
  return writer_.finish();
}

}  // namespace notifier
