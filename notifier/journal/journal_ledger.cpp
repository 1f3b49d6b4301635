/*
 * Replays a journal's records into the current standing of each recipient, one byte apiece, with
 * running counts for the whole journal and for the current segment. apply turns a record into an
 * event and move carries it out, taking the new standing from nextStanding and keeping the bytes
 * and both counts in step. Records must be applied in journal order, since a start remembers the
 * standing it replaced and a later not-sent record restores it. Failure causes are kept beside the
 * bytes as small indexes into a list of names.
 */
#include "notifier/journal/journal_ledger.h"

#include <limits>
#include <numeric>
#include <variant>

namespace notifier {
namespace {

// A position's byte: the standing in the low three bits, the standing before its last start in
// the three above, and whether the current segment took it in the top bit but one.
constexpr std::uint8_t kStandingMask = 0x07;
constexpr int kBeforeStartShift = 3;
constexpr std::uint8_t kTakenBit = 0x40;
// Each standing must fit in three bits, or it would spill into its neighbour's field.
static_assert(kStandings <= kStandingMask + 1);
// A cause's index is one byte; the one past the kept causes stands for all the others.
static_assert(kMaxJournalCausesKept <= std::numeric_limits<std::uint8_t>::max());

Standing standingOf(std::uint8_t byte) {
  return static_cast<Standing>(byte & kStandingMask);
}

Standing beforeStartOf(std::uint8_t byte) {
  return static_cast<Standing>((byte >> kBeforeStartShift) & kStandingMask);
}

// For example, standing 1 reached from standing 3 and taken packs as 1 + (3 << 3) + 64 = 89.
std::uint8_t byteOf(Standing standing, Standing beforeStart, bool taken) {
  return static_cast<std::uint8_t>(static_cast<unsigned>(standing) |
                                   (static_cast<unsigned>(beforeStart) << kBeforeStartShift) |
                                   (taken ? kTakenBit : 0u));
}

bool isFailure(Standing standing) {
  return standing == Standing::kFailedRetryable || standing == Standing::kFailedUncertain ||
         standing == Standing::kFailedForGood;
}

// When a record has both flags set, retryable wins.
LedgerEvent failureEvent(const FailedRecord& failed) {
  if (failed.retryable) return LedgerEvent::kFailedRetryable;
  if (failed.uncertain) return LedgerEvent::kFailedUncertain;
  return LedgerEvent::kFailedForGood;
}

}  // namespace

std::string_view standingName(Standing standing) {
  switch (standing) {
    case Standing::kNotStarted:
      return "not_started";
    case Standing::kInFlight:
      return "in_flight";
    case Standing::kDelivered:
      return "delivered";
    case Standing::kFailedRetryable:
      return "failed_retryable";
    case Standing::kFailedUncertain:
      return "failed_uncertain";
    case Standing::kFailedForGood:
      return "failed_for_good";
  }
  return "unknown";
}

// Only kNotSent depends on the current standing; the other events set theirs whatever came before.
Standing nextStanding(Standing current, Standing beforeStart, LedgerEvent event) {
  switch (event) {
    case LedgerEvent::kStarted:
      return Standing::kInFlight;
    case LedgerEvent::kDelivered:
      return Standing::kDelivered;
    case LedgerEvent::kFailedRetryable:
      return Standing::kFailedRetryable;
    case LedgerEvent::kFailedUncertain:
      return Standing::kFailedUncertain;
    case LedgerEvent::kFailedForGood:
      return Standing::kFailedForGood;
    case LedgerEvent::kNotSent:
      // Only a start can be handed back; an outcome already recorded stands.
      return current == Standing::kInFlight ? beforeStart : current;
  }
  return current;
}

std::size_t StandingCounts::total() const {
  return std::accumulate(counts_.begin(), counts_.end(), std::size_t{0});
}

// Positions count from 1 in the records and from 0 in bytes_, hence the position - 1 throughout.
JournalLedger::JournalLedger(std::size_t recipients)
    : bytes_(recipients, byteOf(Standing::kNotStarted, Standing::kNotStarted, false)) {
  counts_.add(Standing::kNotStarted, recipients);
}

std::expected<void, std::string> JournalLedger::apply(const JournalRecord& record) {
  if (std::holds_alternative<RunRecord>(record)) {
    // A run record begins a new segment: no position is taken yet, while standings, before-start
    // standings and the journal-wide counts carry over.
    for (std::uint8_t& byte : bytes_) byte = static_cast<std::uint8_t>(byte & ~kTakenBit);
    segmentCounts_ = {};
    return {};
  }
  if (const auto* started = std::get_if<StartedRecord>(&record)) {
    return move(started->recipient, LedgerEvent::kStarted);
  }
  if (const auto* delivered = std::get_if<DeliveredRecord>(&record)) {
    return move(delivered->recipient, LedgerEvent::kDelivered);
  }
  if (const auto* failed = std::get_if<FailedRecord>(&record)) {
    auto moved = move(failed->recipient, failureEvent(*failed));
    // Noted only after a successful move, because noteCause indexes by position without a check of
    // its own.
    if (moved) noteCause(failed->recipient, failed->cause);
    return moved;
  }
  if (const auto* notSent = std::get_if<NotSentRecord>(&record)) {
    // Read before the move, which overwrites the standing. For a position out of range it is
    // false, and move then reports the error.
    const bool handsBack = standing(notSent->recipient) == Standing::kInFlight;
    auto moved = move(notSent->recipient, LedgerEvent::kNotSent);
    // A start handed back to an earlier failure takes this record's cause, unless the run merely
    // stopped before posting; then the cause of the earlier failure stays.
    if (moved && handsBack && isFailure(standing(notSent->recipient)) &&
        notSent->cause != kStoppedBeforePostCause) {
      noteCause(notSent->recipient, notSent->cause);
    }
    return moved;
  }
  return {};
}

std::expected<void, std::string> JournalLedger::move(std::size_t position, LedgerEvent event) {
  if (auto fits = checkPosition(position); !fits) return fits;
  std::uint8_t& byte = bytes_[position - 1];
  const Standing from = standingOf(byte);
  const bool wasTaken = (byte & kTakenBit) != 0;
  const Standing to = nextStanding(from, beforeStartOf(byte), event);
  const bool started = event == LedgerEvent::kStarted;
  const bool handedBack = event == LedgerEvent::kNotSent && from == Standing::kInFlight;
  // A start handed back was never this segment's: it is as if the segment had not started it.
  const bool taken = started || (wasTaken && !handedBack);
  // Only a start replaces the remembered standing. A retried failure thus goes failed, in flight,
  // and back to failed if not sent; a second start while in flight remembers in flight, so handing
  // it back leaves the first start's outcome open.
  byte = byteOf(to, started ? from : beforeStartOf(byte), taken);
  counts_.move(from, to);
  // Keeps segmentCounts_ equal to the standings of the taken positions, each counted once however
  // often it moves. A start adds it, an outcome shifts it, and a start handed back removes it. An
  // outcome for a position this segment did not start changes counts_ alone.
  if (wasTaken) segmentCounts_.remove(from);
  if (taken) segmentCounts_.add(to, 1);
  return {};
}

std::expected<void, std::string> JournalLedger::checkPosition(std::size_t position) const {
  if (position >= 1 && position <= bytes_.size()) return {};
  std::string reason = "recipient ";
  reason.append(std::to_string(position))
      .append(" is above the run's ")
      .append(std::to_string(bytes_.size()))
      .append(" recipients");
  return std::unexpected(std::move(reason));
}

Standing JournalLedger::standing(std::size_t position) const {
  // Out of range reads as not started rather than as an error; checkPosition is what rejects such
  // a position in move.
  if (position == 0 || position > bytes_.size()) return Standing::kNotStarted;
  return standingOf(bytes_[position - 1]);
}

std::string_view JournalLedger::cause(std::size_t position) const {
  // An index left from an earlier failure may remain after a delivery or a new start, so the
  // standing decides whether it counts.
  if (!isFailure(standing(position)) || causes_.empty()) return {};
  return causeNames_[causes_[position - 1]];
}

void JournalLedger::noteCause(std::size_t position, std::string_view cause) {
  // Allocated at the first cause, so a journal without failures spends no memory on it. The 0
  // filled in is also a real index and means nothing until the position has failed.
  if (causes_.empty()) causes_.assign(bytes_.size(), 0);
  auto found = causeIndex_.find(std::string(cause));
  if (found == causeIndex_.end()) {
    // Once the list is full, a new cause shares the index kMaxJournalCausesKept. The first one to
    // do so appends the common name at exactly that index; causes already known keep their own.
    if (causeNames_.size() >= kMaxJournalCausesKept) {
      if (causeNames_.size() == kMaxJournalCausesKept) causeNames_.emplace_back(kOtherCausesName);
      causes_[position - 1] = static_cast<std::uint8_t>(kMaxJournalCausesKept);
      return;
    }
    found = causeIndex_.emplace(cause, static_cast<std::uint8_t>(causeNames_.size())).first;
    causeNames_.emplace_back(cause);
  }
  causes_[position - 1] = found->second;
}

std::map<std::string, std::size_t> JournalLedger::failedByCause() const {
  return failedByCause(false);
}

std::map<std::string, std::size_t> JournalLedger::segmentFailedByCause() const {
  return failedByCause(true);
}

std::map<std::string, std::size_t> JournalLedger::failedByCause(bool segmentOnly) const {
  std::vector<std::size_t> byIndex(causeNames_.size(), 0);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (!isFailure(standingOf(bytes_[i])) || causes_.empty()) continue;
    // Limits the count to failures of positions the current segment started.
    if (segmentOnly && (bytes_[i] & kTakenBit) == 0) continue;
    ++byIndex[causes_[i]];
  }
  std::map<std::string, std::size_t> byCause;
  for (std::size_t i = 0; i < byIndex.size(); ++i) {
    // Adding rather than assigning merges the totals if a recorded cause has the same text as the
    // common name.
    if (byIndex[i] > 0) byCause[causeNames_[i]] += byIndex[i];
  }
  return byCause;
}

}  // namespace notifier
