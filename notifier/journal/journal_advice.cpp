/*
 * Turns a journal's counts into the commands to run next by walking the command table in order.
 * Each command is credited only with the standings no earlier row reaches, and is dropped when
 * that leaves nobody. The surviving commands are then joined into one clause for the operator.
 */
#include "notifier/journal/journal_advice.h"

namespace notifier {
namespace {

// Those `command` reaches that no command before it in the table does.
std::size_t leftFor(const JournalCommand& command, const JournalCounts& counts) {
  StandingSet reachedBefore = 0;
  for (const JournalCommand& before : journalCommands()) {
    if (before.request == command.request) break;
    reachedBefore |= before.reaches;
  }
  // If earlier rows reach bits 001 and this one reaches 011, only 010 is counted, so table order
  // decides which command gets a shared standing.
  return countIn(counts, command.reaches & static_cast<StandingSet>(~reachedBefore));
}

}  // namespace

std::vector<AdvisedCommand> adviseJournal(const JournalCounts& counts) {
  std::vector<AdvisedCommand> advice;
  for (const JournalCommand& command : journalCommands()) {
    if (const std::size_t left = leftFor(command, counts); left > 0) {
      advice.push_back({command.request, left});
    }
  }
  return advice;
}

std::string_view commandName(JournalRequest request) {
  switch (request) {
    case JournalRequest::kResume:
      return "notifier --resume";
    case JournalRequest::kResumeUnknown:
      return "notifier --resume=unknown";
    case JournalRequest::kRetryFailed:
      return "notifier --retry-failed";
    case JournalRequest::kSendFresh:
      return "notifier --fresh";
    case JournalRequest::kSend:
      break;
  }
  return "notifier";
}

std::string adviceText(std::span<const AdvisedCommand> advice) {
  if (advice.empty()) return "nobody is left to send to";
  std::string text;
  for (const AdvisedCommand& command : advice) {
    // Taken before the separator is appended; only the first command carries the verb "sends".
    const bool first = text.empty();
    if (!first) text.append("; ");
    text.append(commandName(command.request))
        .append(first ? " sends to " : " to ")
        .append(std::to_string(command.recipients));
    // No space is added after the number, so `whom` has to begin with one.
    if (const JournalCommand* entry = journalCommand(command.request)) text.append(entry->whom);
  }
  return text;
}

std::string adviceFor(const JournalCounts& counts) {
  const std::vector<AdvisedCommand> advice = adviseJournal(counts);
  return adviceText(advice);
}

}  // namespace notifier
