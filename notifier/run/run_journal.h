// The run's journal: one JSON Lines file in NOTIFIER_JOURNAL_DIR, made afresh by a run and
// continued by --resume, --resume=unknown and --retry-failed, which also learn from it whom to
// send to. Which journal a run takes is decided by chooseJournal (journal/journal_choice.h); this
// is the journal once chosen.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "notifier/delivery/delivery_failure.h"
#include "notifier/journal/journal_choice.h"
#include "notifier/journal/journal_reader.h"
#include "notifier/journal/journal_writer.h"

namespace notifier {

class RunJournal {
 public:
  using Clock = std::chrono::steady_clock;

  // A new journal numbered `sequence` in `directory`, for a run (plain or --fresh) of
  // `recipients` recipients of the run `identity`. Fails as JournalWriter::create does.
  static std::expected<RunJournal, JournalFailure> start(const JournalDirectory& directory,
                                                         std::uint64_t sequence,
                                                         const std::string& identity,
                                                         std::size_t recipients,
                                                         std::size_t concurrency);

  // A new segment of the journal `fileName` of `directory`, read as `contents`, for `request`
  // (kResume, kResumeUnknown or kRetryFailed), which sends to those sendsTo (journal_choice.h)
  // names. Fails as JournalWriter::append does.
  static std::expected<RunJournal, JournalFailure> resume(const JournalDirectory& directory,
                                                          const std::string& fileName,
                                                          const JournalContents& contents,
                                                          JournalRequest request,
                                                          std::size_t concurrency);

  const std::string& path() const { return writer_.path(); }
  JournalRequest request() const { return request_; }
  std::size_t recipients() const { return recipients_; }
  // Whether this run sends to the recipient at `position`.
  bool sendsTo(std::size_t position) const;
  // How many recipients this run sends to.
  std::size_t toSend() const { return toSend_; }
  // The positions of recipients an earlier run started with no outcome recorded (in flight when
  // it was killed), and of those whose post got no answer that said what became of it.
  const std::vector<std::size_t>& unknown() const { return unknown_; }
  const std::vector<std::size_t>& uncertain() const { return uncertain_; }
  // Recipients started at least once, by the earlier runs of this journal and this one.
  std::size_t startedInAll() const { return startedBefore_ + newlyStarted_; }
  // Recipients started with no outcome recorded that are still so: those of unknown() that this
  // run did not send to again.
  std::size_t unknownLeft() const { return unknown_.size() - unknownSentAgain_; }

  // Records as their names say; each fails as JournalWriter's records do ("cannot write journal
  // <path>: <reason>").
  std::expected<void, JournalFailure> started(std::size_t position);
  std::expected<void, JournalFailure> finished(std::size_t position,
                                               const std::expected<void, DeliveryFailure>& result,
                                               int attempts);
  // The send to `position` found a limit of the account: as if never started.
  std::expected<void, JournalFailure> notSent(std::size_t position, const DeliveryFailure& why);
  std::optional<Clock::time_point> nextSyncDue() const { return writer_.nextSyncDue(); }
  std::expected<void, JournalFailure> syncIfDue(Clock::time_point now);
  // The end of the run's segment: its figures and summary line, or the signal that stopped it.
  // Syncs the journal to the disk.
  std::expected<void, JournalFailure> ended(std::size_t delivered, std::size_t failed,
                                            const std::string& summary);
  std::expected<void, JournalFailure> stopped(const std::string& signal);

 private:
  RunJournal(JournalWriter writer, JournalRequest request, std::size_t recipients)
      : writer_(std::move(writer)), request_(request), recipients_(recipients) {}

  JournalWriter writer_;
  JournalRequest request_;
  std::size_t recipients_;
  // For a continued journal, by position - 1: whom this run sends to, and who no run started
  // before it. Empty for a new journal: everyone, none.
  std::vector<bool> sendsTo_;
  std::vector<bool> notStartedBefore_;
  std::size_t toSend_ = 0;
  std::vector<std::size_t> unknown_;
  std::vector<std::size_t> uncertain_;
  std::size_t startedBefore_ = 0;
  std::size_t newlyStarted_ = 0;
  std::size_t unknownSentAgain_ = 0;
};

}  // namespace notifier
