// A broadcast left unfinished under another message, list or app id: after the list or the
// message is edited, the journal of the broadcast under way no longer matches, --resume finds
// nothing for the new notice, and a plain run would send to everybody again. Whoever runs
// anything in the directory is told of it, so that it is never left in silence.
#pragma once

#include <optional>
#include <string>

#include "notifier/journal/journal_survey.h"

namespace notifier {

// The newest journal of the directory when the survey found no journal of this run's notice and
// that newest one is another notice's and unfinished: it has started somebody and still has
// recipients not started or started with no outcome (the rule a plain run of its own notice is
// held back by). nullopt otherwise, also when it cannot be read (a run of its own notice says
// why). The text names the journal, how many of its recipients never got their notice (not
// started or failed, and those whose outcome is unknown apart), and what finishes it: "journal
// <path> was made for another message, list or app id (its first run started <time>, <N>
// recipients) and is unfinished: <K> of <N> never got their notice[ and <U> more may not have];
// to finish it, put back the message file and configuration it was made for, then: <advice>".
std::optional<std::string> unfinishedElsewhereText(const JournalDirectory& directory,
                                                   const JournalSurvey& survey);

}  // namespace notifier
