#include "notifier/run/run_journal.h"

#include <utility>

namespace notifier {
namespace {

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
  RunJournal journal(std::move(*writer), JournalRequest::kSend, JournalLedger(recipients));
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
  RunJournal journal(std::move(*writer), request, contents.ledger());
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
  if (!written) return written;
  // The positions come from this run's own list, which the ledger was made for.
  static_cast<void>(ledger_.apply(record));
  return written;
}

std::expected<void, JournalFailure> RunJournal::started(std::size_t position) {
  const StartedRecord record{.recipient = position, .time = journalNow()};
  return applied(writer_.recordStarted(record), record);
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

std::expected<void, JournalFailure> RunJournal::syncIfDue(Clock::time_point now) {
  const auto synced = writer_.syncIfDue(now);
  if (!synced) return std::unexpected(synced.error());
  return {};
}

std::expected<void, JournalFailure> RunJournal::ended(const std::string& summary) {
  const StandingCounts& ours = ledger_.segmentCounts();
  if (auto recorded = writer_.recordEnd({.time = journalNow(),
                                         .delivered = ours[Standing::kDelivered],
                                         .failed = ours.failed(),
                                         .summary = summary});
      !recorded) {
    return recorded;
  }
  return writer_.finish();
}

std::expected<void, JournalFailure> RunJournal::stopped(const std::string& signal) {
  const std::size_t startedInAll = recipients() - ledger_.counts()[Standing::kNotStarted];
  if (auto recorded = writer_.recordStopped({.time = journalNow(),
                                             .signal = signal,
                                             .started = startedInAll,
                                             .recipients = recipients()});
      !recorded) {
    return recorded;
  }
  return writer_.finish();
}

}  // namespace notifier
