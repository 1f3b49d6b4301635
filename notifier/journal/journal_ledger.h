// Where each recipient of a journal stands: the one account of it that everything reads, from
// whom a command sends to, to every figure printed and every metric. A reader replays a file
// through it; a run applies each record as it writes it. Nothing else changes a standing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "notifier/journal/journal_record.h"

namespace notifier {

// A recipient's standing in a journal.
enum class Standing : std::uint8_t {
  kNotStarted,       // no run started it, or every start was handed back (not sent for a limit)
  kInFlight,         // started, no outcome recorded: under way, or unknown once its run is over
  kDelivered,        // WeChat took the notice
  kFailedRetryable,  // the post never reached WeChat, or WeChat did not take it: may pass later
  kFailedUncertain,  // the post went out whole and no answer said what became of it
  kFailedForGood,    // WeChat refused it for this recipient: sending again would fail again
};
inline constexpr std::size_t kStandings = 6;

// "not_started", "in_flight", "delivered", "failed_retryable", "failed_uncertain",
// "failed_for_good": the names the metrics file labels them with.
std::string_view standingName(Standing standing);

// What a record does to the recipient it names.
enum class LedgerEvent : std::uint8_t {
  kStarted,
  kDelivered,
  kFailedRetryable,
  kFailedUncertain,
  kFailedForGood,
  kNotSent,  // refused for a limit of the account: the start is handed back
};

// The transition table: the standing after `event`, for a recipient standing at `current` that
// stood at `beforeStart` when its last start was recorded. A start remembers where it came from
// so that a start handed back (kNotSent) restores it: a failure that may pass stays one, an
// unknown stays unknown, a recipient not started stays not started.
Standing nextStanding(Standing current, Standing beforeStart, LedgerEvent event);

// How many recipients stand where, over the whole journal or over those one run took.
class StandingCounts {
 public:
  std::size_t operator[](Standing standing) const {
    return counts_[static_cast<std::size_t>(standing)];
  }
  std::size_t failed() const {
    return (*this)[Standing::kFailedRetryable] + (*this)[Standing::kFailedUncertain] +
           (*this)[Standing::kFailedForGood];
  }
  std::size_t total() const;
  void move(Standing from, Standing to) {
    --counts_[static_cast<std::size_t>(from)];
    ++counts_[static_cast<std::size_t>(to)];
  }
  void add(Standing standing, std::size_t n) { counts_[static_cast<std::size_t>(standing)] += n; }
  void remove(Standing standing) { --counts_[static_cast<std::size_t>(standing)]; }

  bool operator==(const StandingCounts&) const = default;

 private:
  std::array<std::size_t, kStandings> counts_{};
};

// Causes beyond this many distinct ones share one name, kOtherCausesName: a position's cause is
// kept in one byte, so that a journal of a million failures takes two megabytes to hold. A run
// meets a handful of causes (each errcode and HTTP status is one), so only a broken peer comes
// near this.
inline constexpr std::size_t kMaxJournalCausesKept = 255;
inline constexpr std::string_view kOtherCausesName = "one of too many distinct causes";

class JournalLedger {
 public:
  // A ledger of `recipients` recipients (positions 1 to N), none started.
  explicit JournalLedger(std::size_t recipients = 0);

  // Takes one record. A run record begins a segment: the run's own figures (segmentCounts) count
  // from it. A record about a recipient moves it by nextStanding; a failure's cause, and the cause
  // of a start handed back for a limit to a failure, is noted as its last cause (a start handed
  // back by a stop, kStoppedBeforePostCause, leaves the failure's own). End records change
  // nothing. Fails, naming the fault, for a position outside 1..N.
  std::expected<void, std::string> apply(const JournalRecord& record);

  std::size_t recipients() const { return bytes_.size(); }
  // kNotStarted for a position outside 1..N.
  Standing standing(std::size_t position) const;
  // The last cause noted for the recipient, when it stands failed; empty otherwise.
  std::string_view cause(std::size_t position) const;

  // Every recipient, by standing.
  const StandingCounts& counts() const { return counts_; }
  // The recipients the current segment took (started, and not handed back), by where they stand
  // now: its delivered, its failed, those it has under way or left unknown.
  const StandingCounts& segmentCounts() const { return segmentCounts_; }
  // The recipients standing failed, by their last cause.
  std::map<std::string, std::size_t> failedByCause() const;
  // The same, of those the current segment took.
  std::map<std::string, std::size_t> segmentFailedByCause() const;

 private:
  std::expected<void, std::string> move(std::size_t position, LedgerEvent event);
  std::expected<void, std::string> checkPosition(std::size_t position) const;
  void noteCause(std::size_t position, std::string_view cause);
  std::map<std::string, std::size_t> failedByCause(bool segmentOnly) const;

  // By position - 1: the standing, the standing before the last start, and whether the current
  // segment took it.
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint8_t> causes_;  // by position - 1, made at the first cause
  std::vector<std::string> causeNames_;
  std::unordered_map<std::string, std::uint8_t> causeIndex_;
  StandingCounts counts_;
  StandingCounts segmentCounts_;
};

}  // namespace notifier
