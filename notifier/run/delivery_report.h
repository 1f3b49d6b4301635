// What the run says of a delivery as it goes: each failure on standard error, named by the
// recipient's position, never its identifier (the first few of each cause, the rest counted); on a
// terminal, a progress line that makes way for each failure line. Each start and end goes to the
// run's ledger, which its journal, when there is one, writes first: the figures are the ledger's.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/delivery/delivery_engine.h"
#include "notifier/run/failure_lines.h"
#include "notifier/run/progress.h"
#include "notifier/run/run_ledger.h"

namespace notifier {

class DeliveryReport final : public DeliveryObserver {
 public:
  // A report of a delivery to `total` recipients; each start and end goes to `ledger`, which
  // must outlive the report.
  DeliveryReport(std::size_t total, RunLedger& ledger);

  // Records the start in the ledger first: a send whose start cannot be recorded (its journal
  // failed) does not start, and neither does any after it (the first failure is reported once,
  // on standard error).
  bool starting(std::size_t position) override;
  // With a journal, a post waits until the record that reserved its recipient is on the disk, and
  // never goes once the journal has failed.
  Clearance clearance(std::size_t position) override;
  void finished(std::size_t position, const std::expected<void, DeliveryFailure>& result,
                int attempts) override;
  // Records it in the ledger: its start is handed back; not a failure, and not done.
  void notSent(std::size_t position, const DeliveryFailure& why) override;
  // One line on standard error: why, for how long, and the pace after; the progress line shows
  // the pause.
  void paused(const DeliveryFailure& why, Clock::time_point until,
              std::optional<double> pace) override;
  // One line on standard error: no new sends, how many under way finish, and that a second
  // signal stops them at once; the progress line counts them down.
  void stopping(std::size_t underway) override;
  // Nothing goes to the ledger: its start stands, with no outcome (unknown).
  void abandoned(std::size_t position) override;
  // Records its start handed back in the ledger: not sent, and not done.
  void withdrawn(std::size_t position) override;
  std::optional<Clock::time_point> nextTick() const override;
  void tick(Clock::time_point now) override;

  // Erases the progress line, and says how many more failed of each cause than had a line of
  // their own (failure_lines.h); first records that nobody more starts
  // (RunLedger::noMoreStarts). Call once, when the delivery has ended.
  void close();

  // What the operator fixes for the failures that were the account's or its token's, not the
  // followers' (refusal_scope.h), each once, in the order first met.
  const std::vector<std::string_view>& remedies() const { return remedies_; }
  // Whether the journal could not be written at some point: nothing started after that.
  bool journalFailed() const { return journalFailure_.has_value(); }

 private:
  // Counts a send under way down once a stop has come.
  void endedWhileStopping();
  // Notes what to fix when `failure` was the account's or its token's fault.
  void noteRemedy(const DeliveryFailure& failure);
  // Notes the journal's first failure and says it, once.
  void journalFailedWith(const std::string& error);

  RunLedger& ledger_;
  // For the progress line: the sends that ended, and of those, failed.
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  FailureLines failureLines_;
  ProgressDisplay progress_;
  std::optional<std::string> journalFailure_;
  std::vector<std::string_view> remedies_;
  // Once a stop has come, the sends still under way; nullopt before.
  std::optional<std::size_t> stoppingUnderway_;
};

}  // namespace notifier
