#include "notifier/run/run_journal.h"

#include <algorithm>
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

std::expected<RunJournal, JournalFailure> RunJournal::start(const JournalDirectory& directory,
                                                            std::uint64_t sequence,
                                                            const std::string& identity,
                                                            std::size_t recipients,
                                                            std::size_t concurrency) {
  std::expected<JournalWriter, JournalFailure> writer = JournalWriter::create(
      directory, sequence, headerFor(JournalRequest::kSend, identity, recipients, concurrency),
      Clock::now());
  if (!writer) return std::unexpected(std::move(writer.error()));
  RunJournal journal(std::move(*writer), JournalRequest::kSend, recipients);
  journal.toSend_ = recipients;
  return journal;
}

std::expected<RunJournal, JournalFailure> RunJournal::resume(const JournalDirectory& directory,
                                                             const std::string& fileName,
                                                             const JournalContents& contents,
                                                             JournalRequest request,
                                                             std::size_t concurrency) {
  const std::size_t recipients = contents.recipients();
  std::expected<JournalWriter, JournalFailure> writer = JournalWriter::append(
      directory, fileName,
      headerFor(request, contents.firstRun().identity, recipients, concurrency), Clock::now());
  if (!writer) return std::unexpected(std::move(writer.error()));
  RunJournal journal(std::move(*writer), request, recipients);
  const JournalCounts& counts = contents.counts();
  journal.toSend_ = recipientsLeft(request, counts);
  journal.startedBefore_ = recipients - counts.notStarted;
  journal.sendsTo_.assign(recipients, false);
  journal.notStartedBefore_.assign(recipients, false);
  for (std::size_t position = 1; position <= recipients; ++position) {
    const RecipientState state = contents.state(position);
    const bool uncertain = contents.uncertain(position);
    if (state == RecipientState::kUnknown) journal.unknown_.push_back(position);
    if (uncertain) journal.uncertain_.push_back(position);
    journal.notStartedBefore_[position - 1] = state == RecipientState::kNotStarted;
    journal.sendsTo_[position - 1] =
        notifier::sendsTo(request, state, contents.retryable(position), uncertain);
  }
  return journal;
}

bool RunJournal::sendsTo(std::size_t position) const {
  if (position < 1 || position > recipients_) return false;
  return sendsTo_.empty() || sendsTo_[position - 1];
}

std::expected<void, JournalFailure> RunJournal::started(std::size_t position) {
  auto recorded = writer_.recordStarted({.recipient = position, .time = journalNow()});
  if (!recorded) return recorded;
  if (notStartedBefore_.empty() || notStartedBefore_[position - 1]) ++newlyStarted_;
  if (std::ranges::binary_search(unknown_, position)) ++unknownSentAgain_;
  return recorded;
}

std::expected<void, JournalFailure> RunJournal::finished(
    std::size_t position, const std::expected<void, DeliveryFailure>& result, int attempts) {
  const auto posts = static_cast<std::size_t>(attempts);
  if (result) {
    return writer_.recordDelivered(
        {.recipient = position, .attempts = posts, .time = journalNow()});
  }
  return writer_.recordFailed({.recipient = position,
                               .attempts = posts,
                               .cause = result.error().cause,
                               .errcode = result.error().errcode,
                               .retryable = result.error().retry == Retry::kMayPass,
                               .uncertain = result.error().retry == Retry::kUncertain,
                               .time = journalNow()});
}

std::expected<void, JournalFailure> RunJournal::notSent(std::size_t position,
                                                        const DeliveryFailure& why) {
  auto recorded =
      writer_.recordNotSent({.recipient = position, .cause = why.cause, .time = journalNow()});
  if (!recorded) return recorded;
  // As if never started: a later start counts it again.
  if (notStartedBefore_.empty() || notStartedBefore_[position - 1]) --newlyStarted_;
  return recorded;
}

std::expected<void, JournalFailure> RunJournal::syncIfDue(Clock::time_point now) {
  const auto synced = writer_.syncIfDue(now);
  if (!synced) return std::unexpected(synced.error());
  return {};
}

std::expected<void, JournalFailure> RunJournal::ended(std::size_t delivered, std::size_t failed,
                                                      const std::string& summary) {
  if (auto recorded = writer_.recordEnd(
          {.time = journalNow(), .delivered = delivered, .failed = failed, .summary = summary});
      !recorded) {
    return recorded;
  }
  return writer_.finish();
}

std::expected<void, JournalFailure> RunJournal::stopped(const std::string& signal) {
  if (auto recorded = writer_.recordStopped({.time = journalNow(),
                                             .signal = signal,
                                             .started = startedInAll(),
                                             .recipients = recipients_});
      !recorded) {
    return recorded;
  }
  return writer_.finish();
}

}  // namespace notifier
