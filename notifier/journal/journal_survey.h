// A look over a journal directory for one run: each journal newest first, read only as far as
// the choice needs (journal_choice.h): the first record of the others, the whole of this run's
// newest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "notifier/journal/journal_choice.h"
#include "notifier/journal/journal_reader.h"

namespace notifier {

struct JournalSurvey {
  // The journals looked at, newest first, up to and including the newest of this run or the first
  // damaged one; `summaries` and `faults` go with them, index for index.
  std::vector<JournalEntry> journals;
  std::vector<JournalSummary> summaries;
  // The reader's text for a journal with no whole record, a damaged one or one that cannot be
  // read ("cannot read journal <path>: Permission denied"); empty otherwise.
  std::vector<std::string> faults;
  // The newest journal of this run, read whole, when there is one and it could be read: then the
  // last of `journals`, since the look stops there.
  std::optional<JournalContents> thisRun;
  // The number a new journal takes: above every journal of the directory, looked at or not.
  std::uint64_t nextSequence = 1;
};

// Surveys `directory` for the run `identity` of `recipients` recipients. Fails as
// journalsNewestFirst does. Reading faults go into the survey, not the failure. Never prints,
// never writes.
std::expected<JournalSurvey, JournalFailure> surveyJournals(const JournalDirectory& directory,
                                                            const std::string& identity,
                                                            std::size_t recipients);

}  // namespace notifier
