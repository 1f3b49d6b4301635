// The commands that continue a journal, in one table: which standings each sends to, the words
// that name those recipients in the advice and in the line that finds nobody left, and whether
// the command may post to a follower twice. Whom a run sends to (journal_choice.h) and what the
// advice names (journal_advice.h) both derive from it, so that they cannot disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "notifier/journal/journal_ledger.h"
#include "notifier/journal/journal_reader.h"

namespace notifier {

// What the operator asked of the journals.
enum class JournalRequest {
  kSend,           // a plain run: a new journal, unless this run's newest one is unfinished
  kSendFresh,      // --fresh: a new journal, whatever the others hold
  kResume,         // --resume: those no run started
  kResumeUnknown,  // --resume=unknown: those too whose outcome is unknown or uncertain
  kRetryFailed,    // --retry-failed: those whose failure was retryable
};

// A set of standings, one bit each.
using StandingSet = std::uint8_t;
constexpr StandingSet standingBit(Standing standing) {
  return static_cast<StandingSet>(1u << static_cast<unsigned>(standing));
}

struct JournalCommand {
  JournalRequest request;
  StandingSet reaches;      // the standings it sends to
  std::string_view whom;    // after a count in the advice: " not started"
  std::string_view nobody;  // after "journal <path>" when it finds none: " has nobody left ..."
  bool mayPostTwice;        // it sends to some whose post WeChat may have taken: it warns
};

// In the order the advice names them: each one's recipients are left alone by those before it,
// and --resume=unknown, which may post twice, comes last.
std::span<const JournalCommand> journalCommands();

// The entry of `request`; nullptr for kSend and kSendFresh, which send to everybody.
const JournalCommand* journalCommand(JournalRequest request);

// How many of a journal standing at `counts` stand at `standing`.
std::size_t countAt(const JournalCounts& counts, Standing standing);
// How many stand at any standing of `standings`.
std::size_t countIn(const JournalCounts& counts, StandingSet standings);

}  // namespace notifier
