/*
 * Turns a survey of the directory's journals into a text about an unfinished run made for other
 * inputs, reading in full only the one journal that decides the answer.
 */
#include "notifier/journal/unfinished_elsewhere.h"

#include "notifier/journal/journal_advice.h"

namespace notifier {

std::optional<std::string> unfinishedElsewhereText(const JournalDirectory& directory,
                                                   const JournalSurvey& survey) {
  if (survey.thisRun) return std::nullopt;
  // The newest journal with a whole record; one cut off as it was made says nothing.
  for (std::size_t i = 0; i < survey.summaries.size(); ++i) {
    const JournalSummary::Kind kind = survey.summaries[i].kind;
    if (kind == JournalSummary::Kind::kNoRecord) continue;
    // The first journal with a record settles the matter: older ones behind it are not looked at.
    if (kind != JournalSummary::Kind::kOtherRun) return std::nullopt;
    // The same index must name the same journal in both of the survey's lists.
    const std::expected<JournalContents, JournalFailure> contents =
        readJournal(directory, survey.journals[i]);
    // A failed read drops its reason and gives no text.
    if (!contents) return std::nullopt;
    const JournalCounts counts = contents->counts();
    const std::size_t recipients = contents->recipients();
    // Failures alone do not count as left: 4 failed, with none unstarted or unknown, gives no
    // text.
    const bool left = counts.notStarted + counts.unknown > 0;
    if (!left || counts.notStarted == recipients) return std::nullopt;
    // Of 10 recipients, 3 not started, 2 failed and 1 unknown read as "5 of 10", then "1 more".
    std::string text =
        "journal " + survey.journals[i].path +
        " was made for another message, list or app id (its first run started " +
        formatJournalTime(contents->firstRun().started) + ", " + std::to_string(recipients) +
        " recipients) and is unfinished: " + std::to_string(counts.notStarted + counts.failed) +
        " of " + std::to_string(recipients) + " never got their notice";
    if (counts.unknown > 0) {
      text += " and " + std::to_string(counts.unknown) + " more may not have";
    }
    return text +
           "; to finish it, put back the message file and configuration it was made for, then: " +
           adviceFor(counts);
  }
  return std::nullopt;
}

}  // namespace notifier
