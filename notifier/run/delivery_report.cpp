/*
 * Passes each step of a send to the ledger and tells the operator about failures, pauses and stops
 * on standard error, beside a progress display. The first ledger error is kept in journalFailure_;
 * from then on the ledger is left alone, and starting and clearance let nothing more go out. Once
 * stopping has been called, every way a send can end counts down the same number of sends under
 * way. Diagnostics clear the display before they print, as both share standard error. close comes
 * last, when the engine has returned.
 */
#include "notifier/run/delivery_report.h"

#include <algorithm>
#include <cstdio>

#include "notifier/delivery/refusal_scope.h"
#include "notifier/output.h"

namespace notifier {

DeliveryReport::DeliveryReport(std::size_t total, RunLedger& ledger)
    : ledger_(ledger),
      progress_(total, showsProgress(total, standardErrorIsTerminal()),
                &ProgressDisplay::Clock::now, &writeStandardError) {}

void DeliveryReport::journalFailedWith(const std::string& error) {
  if (journalFailure_) return;
  journalFailure_ = error;
  progress_.clear();
  // A send that is not recorded could go out twice after a resume: none starts unrecorded.
  printDiagnostic(Priority::kError, error + "; no send starts after this one");
}

bool DeliveryReport::starting(std::size_t position) {
  if (journalFailure_) return false;
  // Recorded before the send may go ahead, and a start that cannot be recorded refuses it.
  if (const auto recorded = ledger_.started(position); !recorded) {
    journalFailedWith(recorded.error().text);
    return false;
  }
  return true;
}

DeliveryObserver::Clearance DeliveryReport::clearance(std::size_t position) {
  // Not kWait: after a failure the ledger is no longer written, so waiting for it would have no
  // end.
  if (journalFailure_) return Clearance::kNever;
  return ledger_.cleared(position) ? Clearance::kGo : Clearance::kWait;
}

void DeliveryReport::finished(std::size_t position,
                              const std::expected<void, DeliveryFailure>& result, int attempts) {
  // Failures count here too: ten results with three failures give done_ 10 and failed_ 3. notSent
  // adds to neither.
  ++done_;
  endedWhileStopping();
  if (!result) {
    ++failed_;
    noteRemedy(result.error());
    // Only the line depends on note; the count and the remedy are taken for every failure.
    if (failureLines_.note(result.error().cause)) {
      progress_.clear();
      printDiagnostic(Priority::kWarning, "recipient " + std::to_string(position) +
                                              ": not delivered: " + result.error().text);
    }
  }
  // Once the journal failed, the ledger says what the file says: nothing more.
  if (!journalFailure_) {
    if (const auto recorded = ledger_.finished(position, result, attempts); !recorded) {
      journalFailedWith(recorded.error().text);
    }
  }
  progress_.update(done_, failed_);
}

void DeliveryReport::notSent(std::size_t position, const DeliveryFailure& why) {
  endedWhileStopping();
  if (!journalFailure_) {
    if (const auto recorded = ledger_.notSent(position, why); !recorded) {
      journalFailedWith(recorded.error().text);
    }
  }
}

void DeliveryReport::paused(const DeliveryFailure& why, Clock::time_point until,
                            std::optional<double> pace) {
  progress_.clear();
  // Rounded up, so that the line names no time before `until`: 2.1 s left reads 3. A moment
  // already past gives a negative count, shown as 0.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(until - Clock::now()).count();
  std::string line = "WeChat refused a post: " + why.cause + "; no send starts for " +
                     std::to_string(std::max<long long>(seconds, 0)) + " s, then ";
  if (pace) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", *pace);
    line.append(rate).append(" sends a second, growing back by a tenth each second");
  } else {
    line.append("at the pace before");
  }
  printDiagnostic(Priority::kNotice, line);
  progress_.pauseUntil(until);
}

void DeliveryReport::stopping(std::size_t underway) {
  stoppingUnderway_ = underway;
  progress_.clear();
  printDiagnostic(Priority::kNotice, "stopping: no new sends; " + std::to_string(underway) +
                                         " under way finish within their limits; signal again "
                                         "to stop now");
  progress_.stopping(underway);
}

// Nothing goes to the ledger here, so a start recorded for this send gets no outcome from this
// call.
void DeliveryReport::abandoned(std::size_t) {
  endedWhileStopping();
}

void DeliveryReport::withdrawn(std::size_t position) {
  endedWhileStopping();
  if (!journalFailure_) {
    if (const auto recorded = ledger_.withdrawn(position); !recorded) {
      journalFailedWith(recorded.error().text);
    }
  }
}

void DeliveryReport::endedWhileStopping() {
  // Empty until stopping is called. The test for 0 keeps the unsigned count from wrapping round.
  if (!stoppingUnderway_ || *stoppingUnderway_ == 0) return;
  --*stoppingUnderway_;
  progress_.stopping(*stoppingUnderway_);
}

std::optional<DeliveryObserver::Clock::time_point> DeliveryReport::nextTick() const {
  if (journalFailure_) return std::nullopt;
  return ledger_.nextSyncDue();
}

void DeliveryReport::tick(Clock::time_point now) {
  if (journalFailure_) return;
  if (const auto synced = ledger_.syncIfDue(now); !synced) journalFailedWith(synced.error().text);
}

void DeliveryReport::noteRemedy(const DeliveryFailure& failure) {
  if (!failure.errcode) return;
  const std::optional<std::string_view> remedy = remedyOf(*failure.errcode);
  // Several errcodes may share a remedy; each is kept once, in order of first appearance.
  if (remedy && std::ranges::find(remedies_, *remedy) == remedies_.end()) {
    remedies_.push_back(*remedy);
  }
}

void DeliveryReport::close() {
  if (!journalFailure_) {
    if (const auto recorded = ledger_.noMoreStarts(); !recorded) {
      journalFailedWith(recorded.error().text);
    }
  }
  progress_.clear();
  for (const std::string& line : failureLines_.unlisted())
    printDiagnostic(Priority::kWarning, line);
}

}  // namespace notifier
