// The lines a run ends on: its failures' summary, and when it did not send to everybody it
// could, what it did, counted per recipient from the run's ledger, and with a journal what to run
// next, in the one wording of the journal's advice (journal/journal_advice.h).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "notifier/delivery/delivery_failure.h"
#include "notifier/journal/journal_choice.h"
#include "notifier/journal/journal_ledger.h"
#include "notifier/journal/journal_reader.h"
#include "notifier/run/run_ledger.h"

namespace notifier {

// A plain run held back by the unfinished journal at `path`: who is left, and the commands that
// reach them or start anew. Ends "; nothing was sent".
std::string unfinishedText(const std::string& path, const JournalCounts& counts);

// A `request` that finds nobody left for it in the journal at `path`, and what reaches those
// the journal still leaves to other commands. Ends "; nothing was sent".
std::string nothingLeftText(const std::string& path, JournalRequest request,
                            const JournalCounts& counts);

// The line that counts the run's failures by cause, out of the recipients it took to an outcome
// (failure_summary.h); empty when none failed.
std::string failureSummaryText(const RunLedger& ledger);

// `summary`, a failure summary, followed by what to fix for the failures that were not the
// followers' fault: "...; not the followers' fault: wait for the account's daily quota to renew";
// `summary` itself when there is nothing to fix or nothing failed.
std::string withRemedies(std::string summary, std::span<const std::string_view> remedies);

// "D delivered, F failed": what the current segment of `ledger` came to, per recipient.
std::string segmentOutcomeText(const JournalLedger& ledger);

// A run stopped by a signal: "stopped after K of R: D delivered, F failed; <advice>", K the
// recipients this run took of the R it set out to send to ("failures retried" for a retry).
std::string stoppedText(const JournalLedger& ledger, JournalRequest request, std::size_t toSend);

// A run whose journal could not be written: what it did before, and the advice.
std::string journalLostText(const JournalLedger& ledger, std::size_t toSend);

// A run stopped by a limit of the account: the recipients `ledger` did not take of those it set
// out to send to, not sent for `limit`; with a journal, what it did and the advice, to follow
// what to fix for a refusal of the account ("not the followers' fault: wait for the account's
// daily quota to renew, then"), "once WeChat can be reached" when `limit` found no connection, or
// else "once the quota is back or the account is fixed".
std::string notSentText(const DeliveryFailure& limit, const RunLedger& ledger);

// The last line of a run that ran to its end and left anybody: the advice. Empty when nobody is
// left.
std::string leftText(const JournalLedger& ledger);

}  // namespace notifier
