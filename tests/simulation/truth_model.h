// What a journal ought to say, worked out from what WeChat saw and what the run could know of it,
// never from the journal itself: for each recipient, the standings the truth allows after a run,
// and from the standings the commands that reach those left. The rules are the operator's:
// - a refusal for this follower (40003, 43004, 45015, 45047) fails for good, and nothing reaches
//   the follower again;
// - a refusal for the account or its token (45009, 48001, 40164, 40001, 40014, 41001, 42001 after
//   its retry) is not the follower's fault: a failure that may pass, or under
//   NOTIFIER_RESPECT_LIMITS not sent at all (the standing before its start stays);
// - a refusal that passes (-1, 45011, no connection) is a failure that may pass, or under limits
//   not sent while the recipient is refused fewer than kMaxRefusals times;
// - a post that went out with no answer read is unknown (given up, or the process died) or
//   uncertain (no answer, 5xx); a send stopped before its post went out is not sent;
// - after a kill, a full disk or a power cut, any standing the recipient passed through in the
//   run may be what the disk kept, and one no post of the run reached may read as unknown, but a
//   recipient a post went to is never as if not started (its start was on the disk before).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim_outside.h"

namespace sim {

enum class Stand : std::uint8_t {
  kNotStarted,
  kUnknown,
  kDelivered,
  kRetryable,
  kUncertain,
  kForGood,
};
inline constexpr std::size_t kStands = 6;
using StandCounts = std::array<std::size_t, kStands>;

// The names the metrics file labels them with: "not_started", "in_flight", "delivered",
// "failed_retryable", "failed_uncertain", "failed_for_good".
std::string_view nameOf(Stand stand);
std::optional<Stand> standNamed(std::string_view name);
bool failed(Stand stand);

enum class Request : std::uint8_t { kSend, kFresh, kResume, kResumeUnknown, kRetryFailed };

// Whether a run of `request` sends to a recipient standing at `stand`.
bool reaches(Request request, Stand stand);

// A command the advice names, and how many it reaches that no command before it does.
struct Advised {
  Request request;
  std::size_t recipients;
  bool operator==(const Advised&) const = default;
};
// In the order to run them: --resume for those not started, --retry-failed for failures that may
// pass, --resume=unknown (which warns) for the unknown and uncertain. Empty: nobody is left.
std::vector<Advised> adviceFor(const StandCounts& counts);
std::string adviceName(const std::vector<Advised>& advice);

// One journal as the truth has it.
struct JournalTruth {
  explicit JournalTruth(std::size_t recipients)
      : stands(recipients, Stand::kNotStarted),
        takes(recipients, 0),
        warned(recipients, 0),
        refusedForGood(recipients, false) {}
  std::vector<Stand> stands;         // by position - 1
  std::vector<std::size_t> takes;    // notices WeChat took from this journal's runs
  std::vector<std::size_t> warned;   // second posts the operator was warned of
  std::vector<bool> refusedForGood;  // a refusal for this follower was read
  StandCounts counts() const;
  // Somebody started, and somebody not started or unknown: a plain run is held back.
  bool unfinished() const;
  std::size_t left(Request request) const;
};

// Where one recipient may stand after a run, and whether the run counts it as its own.
struct Candidate {
  Stand stand;
  bool taken;
  bool operator==(const Candidate&) const = default;
};

// Rules the model may be told to let pass, one by one, to run it against a build that lacks
// them and see that nothing else fails: NOTIFIER_SIM_TOLERATE=scopes,stops,cuts.
struct Tolerance {
  bool scopes = false;  // refusals of the account and its token fail for good, as before
  bool stops = false;   // a stop at once leaves unknown a send whose post never went out
  bool cuts = false;    // a power cut may lose the start of a post that went out
  static Tolerance fromEnvironment();
};

struct RunFacts {
  Request request;
  Tolerance tolerate;
  bool limits = false;
  bool stoppedAtOnce = false;
  bool unclean = false;  // killed, power cut, full disk, failed sync
  std::size_t tokenFailures = 0;
  const std::vector<Happening>* happenings = nullptr;
};

// For each position (index position - 1), the standings the truth allows after the run, with what
// happened to it, for a fault's text.
struct Prediction {
  std::vector<std::vector<Candidate>> allowed;
  std::vector<std::string> story;
  // Recipients a post went to whose start the disk lost, let pass by Tolerance::cuts.
  std::vector<bool> startLost;
};
Prediction predict(const std::vector<Stand>& before, const RunFacts& facts);

}  // namespace sim
