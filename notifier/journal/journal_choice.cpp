#include "notifier/journal/journal_choice.h"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace notifier {
namespace {

std::size_t recipientsOf(const JournalCounts& counts) {
  return counts.delivered + counts.failed + counts.unknown + counts.notStarted;
}

// A plain run must not post again to those an earlier run of the same notice reached, nor leave
// behind those it did not: the operator chooses between --resume and --fresh. A journal that never
// started anybody (the status check refused it, say) holds nobody back.
bool unfinished(const JournalCounts& counts) {
  const bool startedAnybody = counts.notStarted < recipientsOf(counts);
  return startedAnybody && counts.notStarted + counts.unknown > 0;
}

JournalChoice act(JournalChoice::Action action, std::optional<std::size_t> journal = std::nullopt) {
  return {.action = action, .journal = journal, .passedOver = {}};
}

JournalChoice decide(const JournalSummary& journal, std::size_t index, JournalRequest request) {
  using Action = JournalChoice::Action;
  switch (request) {
    case JournalRequest::kSend:
    case JournalRequest::kSendFresh:  // never comes here: chooseJournal starts it anew first
      return unfinished(journal.counts) ? act(Action::kUnfinished, index) : act(Action::kNew);
    case JournalRequest::kResume:
    case JournalRequest::kResumeUnknown:
    case JournalRequest::kRetryFailed:
      break;
  }
  const bool anybodyLeft = recipientsLeft(request, journal.counts) > 0;
  return act(anybodyLeft ? Action::kContinue : Action::kNothingLeft, index);
}

}  // namespace

JournalChoice chooseJournal(std::span<const JournalSummary> journals, JournalRequest request) {
  using Action = JournalChoice::Action;
  if (request == JournalRequest::kSendFresh) return act(Action::kNew);

  std::vector<std::size_t> newestFirst(journals.size());
  std::iota(newestFirst.begin(), newestFirst.end(), std::size_t{0});
  // Journals of the same number and time keep the order they were given in.
  std::ranges::sort(newestFirst, [&](std::size_t a, std::size_t b) {
    return std::tie(journals[a].name.sequence, journals[a].name.started, b) >
           std::tie(journals[b].name.sequence, journals[b].name.started, a);
  });

  std::vector<std::size_t> passedOver;
  for (const std::size_t index : newestFirst) {
    JournalChoice choice;
    switch (journals[index].kind) {
      case JournalSummary::Kind::kNoRecord:
        passedOver.push_back(index);
        continue;
      case JournalSummary::Kind::kOtherRun:
        continue;
      case JournalSummary::Kind::kDamaged:
        choice = act(Action::kDamaged, index);
        break;
      case JournalSummary::Kind::kThisRun:
        choice = decide(journals[index], index, request);
        break;
    }
    choice.passedOver = std::move(passedOver);
    return choice;
  }
  const Action none = request == JournalRequest::kSend ? Action::kNew : Action::kNoJournal;
  return {.action = none, .journal = std::nullopt, .passedOver = std::move(passedOver)};
}

bool sendsTo(JournalRequest request, Standing standing) {
  const JournalCommand* command = journalCommand(request);
  return command == nullptr || (command->reaches & standingBit(standing)) != 0;
}

std::size_t recipientsLeft(JournalRequest request, const JournalCounts& counts) {
  const JournalCommand* command = journalCommand(request);
  return command == nullptr ? recipientsOf(counts) : countIn(counts, command->reaches);
}

}  // namespace notifier
