/*
 * Decides from summaries of the journals in a directory which one a request continues, or why it
 * continues none. thisRun() and other() build the summaries by hand, so no journal file is read.
 * chooseJournal() weighs their kind, sequence and counts; sendsTo() is the rule beneath, saying
 * for one recipient's standing whether a request sends to it.
 */
#include "notifier/journal/journal_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using notifier::chooseJournal;
using notifier::JournalChoice;
using notifier::JournalCounts;
using notifier::JournalRequest;
using notifier::JournalSummary;
using notifier::RecipientState;
using Action = JournalChoice::Action;
using Kind = JournalSummary::Kind;
using namespace std::chrono_literals;

// A fixed moment, so that results do not depend on the clock. Cases that need an earlier or later
// start add or subtract hours.
const notifier::JournalTime k10 = std::chrono::floor<std::chrono::milliseconds>(
                                      std::chrono::sys_days{std::chrono::year{2026} / 12 / 16}) +
                                  10h;

// A journal belonging to the run that is asking. Its counts decide whether there is anybody left
// for the request.
JournalSummary thisRun(std::uint64_t sequence, JournalCounts counts,
                       notifier::JournalTime at = k10) {
  return {.kind = Kind::kThisRun, .name = {.sequence = sequence, .started = at}, .counts = counts};
}

// A journal that is not known to be this run's: another run's, a damaged one or one without a
// record. Its counts stay zero, so its kind and sequence are all that can matter.
JournalSummary other(Kind kind, std::uint64_t sequence, notifier::JournalTime at = k10) {
  return {.kind = kind, .name = {.sequence = sequence, .started = at}, .counts = {}};
}

// A list of 200 stopped or killed after 50: 50 delivered, 150 never started.
const JournalCounts kStoppedAt50{.delivered = 50, .notStarted = 150};
// The same after a resume that the status check refused (503): nobody more started.
const JournalCounts kRefusedResume = kStoppedAt50;
// A kill at 30 of 100 with 4 in flight.
const JournalCounts kKilledAt30{.delivered = 26, .unknown = 4, .notStarted = 70};
// Delivered recipients are reached by neither a resume nor a retry, so this journal leaves both
// with nothing to do.
const JournalCounts kFinished{.delivered = 100};
// Ended with 3 failures that may pass and 2 with no answer, nobody left unstarted.
const JournalCounts kEndedWithFailures{
    .delivered = 95, .failed = 5, .failedRetryable = 3, .failedUncertain = 2};
// Refused by the status check before anybody was started.
const JournalCounts kNeverStarted{.notStarted = 100};

// The newest journal of this run is final: if it has nobody left for the request, the answer is
// kNothingLeft, and an older one with people left is not used instead. Continuing killed A after B
// had finished would send the notice again to people B already reached.
TEST(JournalChoiceTest, EachRequestTakesTheNewestJournalOfItsRunAndOnlyWhileItHasSomebodyLeft) {
  struct Case {
    const char* situation;
    std::vector<JournalSummary> journals;  // in the directory's order, any order
    JournalRequest request;
    // The action, then the index in `journals` of the journal meant, then the indexes of files
    // without a record that were passed over. These are positions, not sequence numbers: in the
    // case with the empty newest file, {1} is the file with sequence 2.
    JournalChoice want;
  };
  // A plain send is held up (kUnfinished) when somebody was started and others are unstarted or in
  // flight: 26 delivered with 70 unstarted, or 96 delivered with 4 unknown. It starts anew after
  // 100 unstarted and nobody delivered, and after a run that ended with failures, even uncertain
  // ones. A damaged journal stops a resume only if its sequence is higher than that of this run's
  // journal, and --fresh ignores it.
  const Case cases[] = {
      {"stopped, a resume refused by a 503, then a resume",
       {thisRun(1, kRefusedResume)},
       JournalRequest::kResume,
       {Action::kContinue, 0, {}}},
      {"killed, then a retry-failed that ran to its end, then a resume",
       {thisRun(1, {.delivered = 26, .failed = 4, .failedRetryable = 4, .notStarted = 70})},
       JournalRequest::kResume,
       {Action::kContinue, 0, {}}},
      {"a stopped retry-failed with recipients never started: a resume",
       {thisRun(1, {.delivered = 40, .failed = 10, .failedRetryable = 10, .notStarted = 50})},
       JournalRequest::kResume,
       {Action::kContinue, 0, {}}},
      {"a stopped retry-failed with retries left: a retry-failed again",
       {thisRun(1, kEndedWithFailures)},
       JournalRequest::kRetryFailed,
       {Action::kContinue, 0, {}}},
      {"killed A, a fresh B that finished: a resume never goes back to A",
       {thisRun(1, kKilledAt30), thisRun(2, kFinished)},
       JournalRequest::kResume,
       {Action::kNothingLeft, 1, {}}},
      {"the clock stepped back between A and B: the sequence decides",
       {thisRun(2, kFinished, k10 - 1h), thisRun(1, kKilledAt30, k10)},
       JournalRequest::kResume,
       {Action::kNothingLeft, 0, {}}},
      {"journals named before sequence numbers are older than any with one",
       {thisRun(0, kFinished, k10 + 24h), thisRun(1, kKilledAt30, k10)},
       JournalRequest::kResume,
       {Action::kContinue, 1, {}}},
      {"an empty newest file is passed over and named",
       {thisRun(1, kStoppedAt50), other(Kind::kNoRecord, 2), other(Kind::kOtherRun, 3)},
       JournalRequest::kResume,
       {Action::kContinue, 0, {1}}},
      {"a damaged journal newer than this run's may be the one meant",
       {thisRun(1, kStoppedAt50), other(Kind::kDamaged, 2)},
       JournalRequest::kResume,
       {Action::kDamaged, 1, {}}},
      {"a damaged journal older than this run's is never reached",
       {other(Kind::kDamaged, 1), thisRun(2, kStoppedAt50)},
       JournalRequest::kResume,
       {Action::kContinue, 1, {}}},
      {"nothing left to resume, but unknown ones and failures",
       {thisRun(1, kEndedWithFailures)},
       JournalRequest::kResume,
       {Action::kNothingLeft, 0, {}}},
      {"--resume=unknown sends to the uncertain ones",
       {thisRun(1, kEndedWithFailures)},
       JournalRequest::kResumeUnknown,
       {Action::kContinue, 0, {}}},
      {"--retry-failed with no failure that may pass",
       {thisRun(1, kFinished)},
       JournalRequest::kRetryFailed,
       {Action::kNothingLeft, 0, {}}},
      {"no journal of this run at all",
       {other(Kind::kOtherRun, 1), other(Kind::kNoRecord, 2)},
       JournalRequest::kResume,
       {Action::kNoJournal, std::nullopt, {1}}},
      {"a plain run after a kill is refused: resume or start afresh",
       {thisRun(1, kKilledAt30)},
       JournalRequest::kSend,
       {Action::kUnfinished, 0, {}}},
      {"a plain run after a kill with everybody started, a few in flight",
       {thisRun(1, {.delivered = 96, .unknown = 4})},
       JournalRequest::kSend,
       {Action::kUnfinished, 0, {}}},
      {"a plain run after a run the status check refused starts afresh",
       {thisRun(1, kNeverStarted)},
       JournalRequest::kSend,
       {Action::kNew, std::nullopt, {}}},
      {"a plain run after a finished one, failures and all",
       {thisRun(1, kEndedWithFailures)},
       JournalRequest::kSend,
       {Action::kNew, std::nullopt, {}}},
      {"a plain run of another notice is never held up",
       {other(Kind::kOtherRun, 1)},
       JournalRequest::kSend,
       {Action::kNew, std::nullopt, {}}},
      {"--fresh after a kill",
       {thisRun(1, kKilledAt30), other(Kind::kDamaged, 2)},
       JournalRequest::kSendFresh,
       {Action::kNew, std::nullopt, {}}},
  };
  // Compares the whole choice, so a right action with a wrong index or a wrong list of passed-over
  // files fails too.
  for (const Case& c : cases) {
    EXPECT_EQ(chooseJournal(c.journals, c.request), c.want) << c.situation;
  }
}

// Recipients in flight and those with an uncertain failure may already have the notice, so only
// --resume=unknown sends to them. It takes the unstarted ones as well, which makes it a wider
// --resume. Retryable failures belong to --retry-failed alone.
TEST(JournalChoiceTest, EachRequestSendsToItsOwnSetOfRecipients) {
  using notifier::Standing;
  // No column for kSend: a plain send reaches every standing, even delivered, and is checked as
  // true in each row.
  struct Case {
    Standing standing;
    bool resume;
    bool resumeUnknown;
    bool retryFailed;
  };
  const Case cases[] = {
      {Standing::kNotStarted, true, true, false},
      {Standing::kInFlight, false, true, false},
      {Standing::kDelivered, false, false, false},
      {Standing::kFailedRetryable, false, false, true},
      {Standing::kFailedUncertain, false, true, false},
      {Standing::kFailedForGood, false, false, false},
  };
  for (const Case& c : cases) {
    const auto sends = [&](JournalRequest request) {
      return notifier::sendsTo(request, c.standing);
    };
    const std::string which(notifier::standingName(c.standing));
    EXPECT_EQ(sends(JournalRequest::kResume), c.resume) << which;
    EXPECT_EQ(sends(JournalRequest::kResumeUnknown), c.resumeUnknown) << which;
    EXPECT_EQ(sends(JournalRequest::kRetryFailed), c.retryFailed) << which;
    EXPECT_TRUE(sends(JournalRequest::kSend)) << which;
  }
}

}  // namespace
