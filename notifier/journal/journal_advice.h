// What to run next for a journal: the one answer every line that advises gives, so that a line
// that names a command always names one that sends to somebody, and nobody is left unnamed.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/journal/journal_choice.h"
#include "notifier/journal/journal_reader.h"

namespace notifier {

// A command that would send, and to how many of those left that no command before it reaches.
struct AdvisedCommand {
  JournalRequest request;  // kResume, kRetryFailed or kResumeUnknown
  std::size_t recipients = 0;

  bool operator==(const AdvisedCommand&) const = default;
};

// The commands that send to everybody a journal standing at `counts` leaves, in the order to
// run them: notifier --resume for those not started, notifier --retry-failed for the failures
// that may pass, notifier --resume=unknown for those whose outcome is unknown or uncertain (who
// may get the notice twice). Each only when it has somebody; empty when nobody is left.
std::vector<AdvisedCommand> adviseJournal(const JournalCounts& counts);

// "notifier --resume", "notifier --retry-failed", "notifier --resume=unknown", "notifier",
// "notifier --fresh".
std::string_view commandName(JournalRequest request);

// The advice as one clause: "notifier --resume sends to 3 not started; notifier --retry-failed
// to 2 whose failure may pass; notifier --resume=unknown to 1 whose outcome is unknown, who may
// get the notice twice"; "nobody is left to send to" when it names nothing.
std::string adviceText(std::span<const AdvisedCommand> advice);

// adviceText of adviseJournal(counts).
std::string adviceFor(const JournalCounts& counts);

}  // namespace notifier
