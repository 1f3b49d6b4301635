#include "notifier/journal/journal_advice.h"

#include <array>

namespace notifier {
namespace {

struct Phrase {
  JournalRequest request;
  std::string_view whom;  // after the count
};

// In the order the commands are to be run: each one's recipients are left alone by those
// before it, and --resume=unknown, which may post twice, comes last.
constexpr std::array<Phrase, 3> kPhrases = {{
    {JournalRequest::kResume, " not started"},
    {JournalRequest::kRetryFailed, " whose failure may pass"},
    {JournalRequest::kResumeUnknown, " whose outcome is unknown, who may get the notice twice"},
}};

std::size_t leftFor(JournalRequest request, const JournalCounts& counts) {
  switch (request) {
    case JournalRequest::kResume:
      return counts.notStarted;
    case JournalRequest::kRetryFailed:
      return counts.failedRetryable;
    case JournalRequest::kResumeUnknown:
      return counts.unknown + counts.failedUncertain;
    case JournalRequest::kSend:
    case JournalRequest::kSendFresh:
      break;
  }
  return 0;
}

}  // namespace

std::vector<AdvisedCommand> adviseJournal(const JournalCounts& counts) {
  std::vector<AdvisedCommand> advice;
  for (const Phrase& phrase : kPhrases) {
    if (const std::size_t left = leftFor(phrase.request, counts); left > 0) {
      advice.push_back({phrase.request, left});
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
    const bool first = text.empty();
    if (!first) text.append("; ");
    text.append(commandName(command.request))
        .append(first ? " sends to " : " to ")
        .append(std::to_string(command.recipients));
    for (const Phrase& phrase : kPhrases) {
      if (phrase.request == command.request) text.append(phrase.whom);
    }
  }
  return text;
}

std::string adviceFor(const JournalCounts& counts) {
  const std::vector<AdvisedCommand> advice = adviseJournal(counts);
  return adviceText(advice);
}

}  // namespace notifier
