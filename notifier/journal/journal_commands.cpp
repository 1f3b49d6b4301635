/*
 * Holds the fixed table of commands that continue a journal, and counts recipients by standing. A
 * request is looked up in the table for the set of standings it reaches, and countIn adds up
 * countAt over such a set. A request without an entry yields nullptr, so a caller must test the
 * pointer before using it.
 */
#include "notifier/journal/journal_commands.h"

#include <array>

namespace notifier {
namespace {

constexpr std::array<JournalCommand, 3> kCommands = {{
    {JournalRequest::kResume, standingBit(Standing::kNotStarted), " not started",
     " has nobody left that no run started", false},
    {JournalRequest::kRetryFailed, standingBit(Standing::kFailedRetryable),
     " whose failure may pass", " has no failure left that may pass", false},
    {JournalRequest::kResumeUnknown,
     standingBit(Standing::kNotStarted) | standingBit(Standing::kInFlight) |
         standingBit(Standing::kFailedUncertain),
     " whose outcome is unknown, who may get the notice twice",
     " has nobody left that no run started or whose outcome is unknown", true},
}};

}  // namespace

std::span<const JournalCommand> journalCommands() {
  return kCommands;
}

const JournalCommand* journalCommand(JournalRequest request) {
  for (const JournalCommand& command : kCommands) {
    if (command.request == request) return &command;
  }
  return nullptr;
}

std::size_t countAt(const JournalCounts& counts, Standing standing) {
  switch (standing) {
    case Standing::kNotStarted:
      return counts.notStarted;
    case Standing::kInFlight:
      return counts.unknown;
    case Standing::kDelivered:
      return counts.delivered;
    case Standing::kFailedRetryable:
      return counts.failedRetryable;
    case Standing::kFailedUncertain:
      return counts.failedUncertain;
    case Standing::kFailedForGood:
      // No field holds this count, so it is what remains of the failures: with failed 5,
      // failedRetryable 2 and failedUncertain 1 it is 2. The two parts must not add up to more
      // than failed.
      return counts.failed - counts.failedRetryable - counts.failedUncertain;
  }
  return 0;
}

std::size_t countIn(const JournalCounts& counts, StandingSet standings) {
  std::size_t count = 0;
  // Relies on the standings being numbered from 0 to kStandings - 1 without a gap.
  for (std::size_t s = 0; s < kStandings; ++s) {
    const auto standing = static_cast<Standing>(s);
    if ((standings & standingBit(standing)) != 0) count += countAt(counts, standing);
  }
  return count;
}

}  // namespace notifier
