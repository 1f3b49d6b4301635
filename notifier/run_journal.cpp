/*
 * Opens the journal a run writes to, and works out from an older one whom the run still has to
 * reach. open() either creates a journal for everybody or walks the directory's journals from the
 * newest to the first that fits, then settles each position's fate in sendsTo_ before anything is
 * sent. After that the object mostly passes records to its JournalWriter: started and finished for
 * a recipient, syncIfDue in between, and at the end either ended or stopped, which also finishes
 * the writer.
 */
#include "notifier/run_journal.h"

#include <utility>

namespace notifier {
namespace {

// Both resume commands are recorded as the same kind; what sets them apart is whom open() selects.
RunKind kindOf(Command command) {
  switch (command) {
    case Command::kResume:
    case Command::kResumeUnknown:
      return RunKind::kResume;
    case Command::kRetryFailed:
      return RunKind::kRetryFailed;
    default:
      return RunKind::kSend;
  }
}

// Whether the journal's last run is one a resume continues: killed (no end), or stopped by a
// signal. One that ran to its end has nothing left to resume, but for the recipients whose
// outcome stayed unknown, which only --resume=unknown sends to.
bool resumable(const JournalContents& journal, Command command) {
  // A run that ended with 2 unknown recipients is passed over for kResume but taken for
  // kResumeUnknown.
  return !journal.lastSegmentEnded() || journal.lastStop().has_value() ||
         (command == Command::kResumeUnknown && journal.counts().unknown > 0);
}

}  // namespace

std::expected<RunJournal, JournalOpenFailure> RunJournal::open(const std::string& directory,
                                                               Command command,
                                                               const std::string& identity,
                                                               std::size_t recipients,
                                                               std::size_t concurrency) {
  const RunRecord header{.kind = kindOf(command),
                         .identity = identity,
                         .started = journalNow(),
                         .recipients = recipients,
                         .concurrency = concurrency};
  const auto cannotWrite = [](std::string text) {
    return std::unexpected(JournalOpenFailure{.kind = JournalOpenFailure::Kind::kCannotWrite,
                                              .text = std::move(text)});
  };
  // sendsTo_ stays empty for a new journal, which sendsTo() reads as everybody, so toSend_ has to
  // be set by hand here.
  if (command == Command::kRun) {
    std::expected<JournalWriter, std::string> writer =
        JournalWriter::create(directory, header, Clock::now());
    if (!writer) return cannotWrite(std::move(writer.error()));
    RunJournal journal(std::move(*writer), recipients);
    journal.toSend_ = recipients;
    return journal;
  }

  const std::expected<std::vector<std::string>, std::string> paths = journalsNewestFirst(directory);
  // A directory that cannot be listed counts as kCannotWrite; kNoJournal is kept for a listing
  // that worked but held no match.
  if (!paths) return cannotWrite(paths.error());
  for (const std::string& path : *paths) {
    std::expected<JournalContents, std::string> contents = readJournal(path);
    if (!contents) {
      return std::unexpected(JournalOpenFailure{.kind = JournalOpenFailure::Kind::kDamaged,
                                                .text = std::move(contents.error())});
    }
    // The count has to agree as well as the identity, because the loop below asks this journal for
    // the state of positions 1 to `recipients`.
    if (contents->firstRun().identity != identity || contents->recipients() != recipients) {
      continue;
    }
    const bool retry = command == Command::kRetryFailed;
    // A retry takes the newest matching journal however its last run ended. A resume goes on to
    // older ones when this one has nothing to continue.
    if (!retry && !resumable(*contents, command)) continue;

    // The states used below come from `contents`, read before this append, so they describe the
    // earlier runs alone. If the append fails, no older journal is tried.
    std::expected<JournalWriter, std::string> writer =
        JournalWriter::append(path, header, Clock::now());
    if (!writer) return cannotWrite(std::move(writer.error()));
    RunJournal journal(std::move(*writer), recipients);
    journal.sendsTo_.assign(recipients, false);
    // Take the states delivered, unknown, not started. kResume sends to position 3, so toSend_ is
    // 1; kResumeUnknown sends to 2 and 3, so it is 2. Both leave unknown_ holding 2 and
    // startedBefore_ at 2.
    for (std::size_t position = 1; position <= recipients; ++position) {
      const RecipientState state = contents->state(position);
      bool sends = false;
      if (retry) {
        // Recipients that were never started, or whose outcome is unknown, are left out of a
        // retry, as are failures not marked retryable. unknown_ stays empty on this path.
        sends = state == RecipientState::kFailed && contents->retryable(position);
      } else {
        if (state == RecipientState::kUnknown) journal.unknown_.push_back(position);
        sends = state == RecipientState::kNotStarted ||
                (state == RecipientState::kUnknown && command == Command::kResumeUnknown);
      }
      if (state != RecipientState::kNotStarted) ++journal.startedBefore_;
      // Positions count from 1, the vector from 0.
      journal.sendsTo_[position - 1] = sends;
      journal.toSend_ += sends ? 1 : 0;
    }
    // A journal that leaves nobody is still returned as a success, with toSend() at 0.
    return journal;
  }
  std::string what = command == Command::kRetryFailed ? "to retry" : "to resume";
  return std::unexpected(
      JournalOpenFailure{.kind = JournalOpenFailure::Kind::kNoJournal,
                         .text = "no journal " + what + " in " + directory +
                                 " was written for this message, configuration and app id"});
}

bool RunJournal::sendsTo(std::size_t position) const {
  // An empty vector means everybody up to recipients_. In both forms position 0 and positions past
  // the end give false, and testing for 0 first keeps position - 1 from wrapping around.
  if (sendsTo_.empty()) return position >= 1 && position <= recipients_;
  return position >= 1 && position <= sendsTo_.size() && sendsTo_[position - 1];
}

std::expected<void, std::string> RunJournal::started(std::size_t position) {
  // A started record with no outcome after it is what a later resume finds as kUnknown.
  return writer_.recordStarted({.recipient = position, .time = journalNow()});
}

std::expected<void, std::string> RunJournal::finished(
    std::size_t position, const std::expected<void, DeliveryFailure>& result, int attempts) {
  // `attempts` must not be negative, or the cast would turn it into a huge count.
  const auto posts = static_cast<std::size_t>(attempts);
  if (result) {
    return writer_.recordDelivered(
        {.recipient = position, .attempts = posts, .time = journalNow()});
  }
  // `retryable` is what a later --retry-failed goes by in open(): a failure recorded without
  // Retry::kMayPass is not sent to again by it.
  return writer_.recordFailed({.recipient = position,
                               .attempts = posts,
                               .cause = result.error().cause,
                               .errcode = result.error().errcode,
                               .retryable = result.error().retry == Retry::kMayPass,
                               .time = journalNow()});
}

std::expected<void, std::string> RunJournal::syncIfDue(Clock::time_point now) {
  const auto synced = writer_.syncIfDue(now);
  if (!synced) return std::unexpected(synced.error());
  return {};
}

std::expected<void, std::string> RunJournal::ended(std::size_t delivered, std::size_t failed,
                                                   const std::string& summary) {
  // The end record has to be written before finish(); if it fails, finish() is not called and the
  // caller gets the record's error.
  if (auto recorded = writer_.recordEnd(
          {.time = journalNow(), .delivered = delivered, .failed = failed, .summary = summary});
      !recorded) {
    return recorded;
  }
  return writer_.finish();
}

std::expected<void, std::string> RunJournal::stopped(const std::string& signal,
                                                     std::size_t startedInAll) {
  // `startedInAll` is measured against the whole list, not against toSend_: 30 started by earlier
  // runs and 10 by this one, of 100 recipients, are recorded as 40 of 100.
  if (auto recorded = writer_.recordStopped({.time = journalNow(),
                                             .signal = signal,
                                             .started = startedInAll,
                                             .recipients = recipients_});
      !recorded) {
    return recorded;
  }
  return writer_.finish();
}

}  // namespace notifier
