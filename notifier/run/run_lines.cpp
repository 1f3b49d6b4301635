/*
 * Turns the counts in a run's ledger into the sentences the run closes with; the functions return
 * strings and print nothing. Two sets of figures run through them: segmentCounts() for what this
 * run did, and counts() over the whole journal, from which the advice on what to run next is
 * drawn. The texts for a journaled run cut short join segmentOutcomeText and the advice, so the
 * run's own figures stand before the next command.
 */
#include "notifier/run/run_lines.h"

#include "notifier/delivery/limit_policy.h"
#include "notifier/delivery/refusal_scope.h"
#include "notifier/delivery/wechat_message.h"
#include "notifier/journal/journal_advice.h"
#include "notifier/run/failure_summary.h"

namespace notifier {
namespace {

std::string count(std::size_t n, std::string_view what) {
  return std::to_string(n) + " " + std::string(what);
}

std::string adviceOf(const JournalLedger& ledger) {
  return adviceFor(journalCountsOf(ledger.counts()));
}

}  // namespace

std::string unfinishedText(const std::string& path, const JournalCounts& counts) {
  return "journal " + path + " of this notice and list is unfinished: " + adviceFor(counts) +
         "; notifier --fresh sends to everybody again in a new journal; nothing was sent";
}

std::string nothingLeftText(const std::string& path, JournalRequest request,
                            const JournalCounts& counts) {
  std::string text = "journal " + path;
  // When journalCommand gives null for the request, the text goes straight from the path to the
  // advice.
  if (const JournalCommand* command = journalCommand(request)) text.append(command->nobody);
  return text + "; " + adviceFor(counts) + "; nothing was sent";
}

std::string failureSummaryText(const RunLedger& ledger) {
  // An empty string stands for no failures, and withRemedies relies on it to add no remedy to such
  // a run.
  if (ledger.failures().failed() == 0) return {};
  // With 10 recipients taken and 2 of them in flight, the failures are counted out of 8.
  const StandingCounts& ours = ledger.ledger().segmentCounts();
  // Out of those that came to an outcome: a run stopped early has not tried the rest.
  return ledger.failures().text(ours.total() - ours[Standing::kInFlight]);
}

std::string withRemedies(std::string summary, std::span<const std::string_view> remedies) {
  if (summary.empty() || remedies.empty()) return summary;
  summary.append("; not the followers' fault: ");
  for (std::size_t i = 0; i < remedies.size(); ++i) {
    // Two remedies read "A, and B"; three read "A, and B, and C".
    if (i > 0) summary.append(", and ");
    summary.append(remedies[i]);
  }
  return summary;
}

std::string segmentOutcomeText(const JournalLedger& ledger) {
  const StandingCounts& ours = ledger.segmentCounts();
  return count(ours[Standing::kDelivered], "delivered") + ", " + count(ours.failed(), "failed");
}

std::string stoppedText(const JournalLedger& ledger, JournalRequest request, std::size_t toSend) {
  // Recipients in flight are part of total() too, so 40 taken with 37 delivered, 2 failed and 1 in
  // flight reads "stopped after 40 of 100: 37 delivered, 2 failed".
  std::string text = "stopped after " + std::to_string(ledger.segmentCounts().total()) + " of " +
                     std::to_string(toSend);
  if (request == JournalRequest::kRetryFailed) text.append(" failures retried");
  return text + ": " + segmentOutcomeText(ledger) + "; " + adviceOf(ledger);
}

std::string journalLostText(const JournalLedger& ledger, std::size_t toSend) {
  return "the journal failed after " + std::to_string(ledger.segmentCounts().total()) + " of " +
         std::to_string(toSend) + ": " + segmentOutcomeText(ledger) + "; " + adviceOf(ledger);
}

std::string notSentText(const DeliveryFailure& limit, const RunLedger& ledger) {
  std::string line = std::to_string(ledger.untaken()) + " of " + std::to_string(ledger.toSend()) +
                     " not sent: " + limit.cause;
  // A code for which meaningOfErrcode has nothing gets limitMeaning's words in brackets after the
  // cause.
  if (limit.errcode && !meaningOfErrcode(*limit.errcode)) {
    line.append(" (").append(limitMeaning(*limit.errcode)).append(")");
  }
  line.append(", and no later post could pass");
  // Ten posts in a row without a connection is the network's fault: no quota or account to wait
  // for. A refusal of the account names what to fix first.
  const bool network = foundNoConnection(limit);
  std::string fix;
  // A missing connection wins over an errcode: no remedy is looked up, and `fix` stays empty.
  if (!network && limit.errcode) {
    if (const std::optional<std::string_view> remedy = remedyOf(*limit.errcode)) {
      fix = "not the followers' fault: " + std::string(*remedy);
    }
  }
  // The phrase has to fit both endings below. With a remedy R, the journal's ending reads "R,
  // then: <advice>" and the other "R; a run then sends to everybody again"; without one, the
  // condition to wait for takes the place of "then".
  const std::string once = network       ? "once WeChat can be reached"
                           : fix.empty() ? "once the quota is back or the account is fixed"
                                         : "then";
  // Without a journal, a run sends to everybody: only a journal tells a resume whom it left.
  if (ledger.journal() == nullptr) {
    return line + "; " + (fix.empty() ? "" : fix + "; ") + "a run " + once +
           " sends to everybody again (with NOTIFIER_JOURNAL_DIR, notifier --resume sends to "
           "them only)";
  }
  return line + "; " + segmentOutcomeText(ledger.ledger()) + "; " +
         (fix.empty() ? "" : fix + ", ") + once + ": " + adviceOf(ledger.ledger());
}

std::string leftText(const JournalLedger& ledger) {
  const std::vector<AdvisedCommand> advice = adviseJournal(journalCountsOf(ledger.counts()));
  // The advice is fetched as a list because its emptiness is what tells that nobody is left.
  if (advice.empty()) return {};
  return "left: " + adviceText(advice);
}

}  // namespace notifier
