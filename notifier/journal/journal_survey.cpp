#include "notifier/journal/journal_survey.h"

#include <utility>

namespace notifier {
namespace {

// Reads this run's journal whole; a fault found anywhere in it, or a read that fails, makes it one
// that nothing goes on past, with the reader's text for it.
JournalSummary summariseThisRun(const JournalDirectory& directory, const JournalEntry& entry,
                                JournalSurvey& survey) {
  std::expected<JournalContents, JournalFailure> contents = readJournal(directory, entry);
  if (!contents) {
    survey.faults.push_back(std::move(contents.error().text));
    return {.kind = JournalSummary::Kind::kDamaged, .name = entry.name, .counts = {}};
  }
  survey.faults.emplace_back();
  JournalSummary summary{
      .kind = JournalSummary::Kind::kThisRun, .name = entry.name, .counts = contents->counts()};
  survey.thisRun = std::move(*contents);
  return summary;
}

}  // namespace

std::expected<JournalSurvey, JournalFailure> surveyJournals(const JournalDirectory& directory,
                                                            const std::string& identity,
                                                            std::size_t recipients) {
  std::expected<std::vector<JournalEntry>, JournalFailure> listed = journalsNewestFirst(directory);
  if (!listed) return std::unexpected(std::move(listed.error()));
  JournalSurvey survey;
  survey.nextSequence = nextJournalSequence(*listed);
  for (JournalEntry& entry : *listed) {
    using Kind = JournalSummary::Kind;
    std::expected<RunRecord, JournalFailure> header = readJournalHeader(directory, entry);
    JournalSummary summary{.kind = Kind::kOtherRun, .name = entry.name, .counts = {}};
    if (!header) {
      // One that cannot be read at all is summed up as a damaged one, since it may be this run's;
      // its fault keeps the reader's reason, so nobody is told it is damaged.
      const bool empty = header.error().kind == JournalFault::kNoRecord;
      summary.kind = empty ? Kind::kNoRecord : Kind::kDamaged;
      survey.faults.push_back(std::move(header.error().text));
    } else if (header->identity == identity && header->recipients == recipients) {
      summary = summariseThisRun(directory, entry, survey);
    } else {
      survey.faults.emplace_back();
    }
    survey.journals.push_back(std::move(entry));
    survey.summaries.push_back(summary);
    if (summary.kind == Kind::kThisRun || summary.kind == Kind::kDamaged) break;
  }
  return survey;
}

}  // namespace notifier
