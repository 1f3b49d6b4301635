// Which journal a run writes to, and whom it sends to: the one rule that decides whether anybody is
// skipped or posted to twice across runs, as pure functions over what the journals say.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "notifier/journal/journal_commands.h"
#include "notifier/journal/journal_file_name.h"
#include "notifier/journal/journal_reader.h"
#include "notifier/journal/journal_record.h"

namespace notifier {

// What the choice needs to know of one journal of the directory.
struct JournalSummary {
  enum class Kind {
    kNoRecord,  // no whole record (made, then cut off by a power cut): passed over
    kDamaged,   // damaged, or the run may not read it: it may be the one meant, so nothing goes
                // on past it
    kOtherRun,  // another message, list or app id
    kThisRun,   // this run's: `counts` says where its recipients stand
  };
  Kind kind = Kind::kOtherRun;
  JournalName name;      // orders the journals
  JournalCounts counts;  // kThisRun only
};

struct JournalChoice {
  enum class Action {
    kNew,          // start a new journal
    kContinue,     // append a segment to `journal`
    kUnfinished,   // a plain run, refused: `journal` has recipients not started or unknown
    kNothingLeft,  // `journal` leaves nobody to this request
    kNoJournal,    // no journal of this run at all
    kDamaged,      // `journal` cannot be read, and may be this run's
  };
  Action action = Action::kNew;
  // The journal acted on, by its index in the summaries given.
  std::optional<std::size_t> journal;
  // Journals with no whole record that are newer than the one acted on, by index: each is named
  // to the operator and otherwise passed over.
  std::vector<std::size_t> passedOver;

  bool operator==(const JournalChoice&) const = default;
};

// Decides for `request` over the directory's journals, given in any order: only the newest journal
// of this run counts (by sequence number, never by the clock), never an older one of the same run,
// and nothing goes on past a damaged journal newer than it.
// - kSend: a new journal, unless the newest of this run has started somebody and still has
//   recipients not started or started without an outcome (kUnfinished).
// - kSendFresh: always a new journal.
// - kResume, kResumeUnknown, kRetryFailed: continue the newest of this run while it has anybody
//   left for the request (recipientsLeft), however its last segment ended; kNothingLeft when it
//   has none, kNoJournal when there is none.
JournalChoice chooseJournal(std::span<const JournalSummary> journals, JournalRequest request);

// Whether `request` sends to a recipient standing at `standing`, by its entry of the command table
// (journal_commands.h). kSend and kSendFresh send to everybody.
bool sendsTo(JournalRequest request, Standing standing);

// How many recipients of a journal standing at `counts` the request sends to: those at the
// standings sendsTo reaches.
std::size_t recipientsLeft(JournalRequest request, const JournalCounts& counts);

}  // namespace notifier
