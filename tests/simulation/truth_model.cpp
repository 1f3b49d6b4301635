#include "truth_model.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "notifier/delivery/limit_policy.h"

namespace sim {
namespace {

constexpr std::array<std::string_view, kStands> kNames = {"not_started",      "in_flight",
                                                          "delivered",        "failed_retryable",
                                                          "failed_uncertain", "failed_for_good"};

// A recipient as one run moves it: where it stands, and the send under way.
struct Track {
  Stand stand = Stand::kNotStarted;
  Stand beforeStart = Stand::kNotStarted;
  bool taken = false;        // the run counts it: started, and not handed back
  bool posted = false;       // a post of this run went to it
  bool open = false;         // a send under way
  bool outstanding = false;  // its post is out with no answer read
  bool awaitingRetry = false;
  int attempt = 0;
  int refusals = 0;  // refused for now, under limits
  std::vector<Candidate> passed;
  std::string story;
};

// A refusal's outcome: a standing, or nullopt when the start is handed back (not sent).
std::optional<Stand> outcomeOf(Reply reply, Track& track, bool limits, bool asBefore) {
  if (asBefore && scopeOf(reply) == Scope::kExpired) return Stand::kRetryable;
  if (asBefore && scopeOf(reply) == Scope::kAccount) {
    const bool forEveryone = reply == Reply::kDailyQuota || reply == Reply::kNoPermission ||
                             reply == Reply::kAddressRefused;
    if (limits && forEveryone) return std::nullopt;
    return Stand::kForGood;
  }
  switch (scopeOf(reply)) {
    case Scope::kTaken:
      return Stand::kDelivered;
    case Scope::kFollower:
      return Stand::kForGood;
    case Scope::kUncertain:
      return Stand::kUncertain;
    case Scope::kAccount:
    case Scope::kExpired:
      // Under limits only the account's own limits stop the run and hand the start back; a
      // token refused is a failure that passes once the token's writer is mended.
      if (limits && (reply == Reply::kDailyQuota || reply == Reply::kNoPermission ||
                     reply == Reply::kAddressRefused)) {
        return std::nullopt;
      }
      return Stand::kRetryable;
    case Scope::kPassing:
      if (limits && reply != Reply::kUnreachable && ++track.refusals < notifier::kMaxRefusals) {
        return std::nullopt;
      }
      return Stand::kRetryable;
  }
  return Stand::kUncertain;
}

void pass(Track& track, Stand stand, bool taken) {
  track.stand = stand;
  track.taken = taken;
  track.passed.push_back({stand, taken});
}

void apply(Track& track, const Happening& happening, const RunFacts& facts) {
  switch (happening.kind) {
    case Happening::Kind::kPosted:
      track.story += " post(" + replyName(happening.reply) + ")";
      track.posted = true;
      track.outstanding = true;
      if (track.open && track.awaitingRetry) {
        track.awaitingRetry = false;
        track.attempt = 2;
        return;
      }
      track.open = true;
      track.attempt = 1;
      track.beforeStart = track.stand;
      pass(track, Stand::kUnknown, true);
      return;
    case Happening::Kind::kCancelled:
      track.story += " given-up";
      track.outstanding = false;
      track.open = false;
      return;
    case Happening::Kind::kAnswered:
      track.story += " read";
      track.outstanding = false;
      if (happening.reply == Reply::kExpired && track.attempt == 1) {
        track.awaitingRetry = true;
        return;
      }
      track.open = false;
      if (const std::optional<Stand> outcome =
              outcomeOf(happening.reply, track, facts.limits, facts.tolerate.scopes)) {
        pass(track, *outcome, true);
      } else {
        pass(track, track.beforeStart, false);
      }
      return;
  }
}

void allow(std::vector<Candidate>& allowed, Candidate candidate) {
  if (std::ranges::find(allowed, candidate) == allowed.end()) allowed.push_back(candidate);
}

// What the truth allows of a recipient once the run is over.
std::vector<Candidate> allowedAfter(const Track& track, Stand before, const RunFacts& facts) {
  std::vector<Candidate> allowed;
  if (facts.unclean) {
    // The disk kept the records up to some point: any standing passed through, but never the
    // one before a post went out (its start was on the disk before the post).
    for (const Candidate& candidate : track.passed) {
      if (track.posted && &candidate == &track.passed.front() && !facts.tolerate.cuts) continue;
      allow(allowed, candidate);
    }
    if (reaches(facts.request, before)) allow(allowed, {Stand::kUnknown, true});
  } else if (!(track.open && track.awaitingRetry)) {
    allow(allowed, {track.stand, track.taken});
  }
  if (track.open && track.awaitingRetry) {
    // The retry's token read failed, or a stop at once ended the send before it posted again.
    allow(allowed, {Stand::kRetryable, true});
    if (facts.stoppedAtOnce) allow(allowed, {track.beforeStart, false});
    if (facts.stoppedAtOnce && facts.tolerate.stops) allow(allowed, {Stand::kUnknown, true});
  }
  if (facts.stoppedAtOnce && facts.tolerate.stops && !track.open && !track.taken &&
      reaches(facts.request, before)) {
    allow(allowed, {Stand::kUnknown, true});
  }
  // A token read that failed ends a send before any post; the token cache does not say whose.
  if (facts.tokenFailures > 0 && reaches(facts.request, before) && !track.taken) {
    allow(allowed, {Stand::kRetryable, true});
  }
  return allowed;
}

}  // namespace

Tolerance Tolerance::fromEnvironment() {
  const char* text = std::getenv("NOTIFIER_SIM_TOLERATE");
  const std::string_view rules = text == nullptr ? "" : text;
  return {.scopes = rules.find("scopes") != std::string_view::npos,
          .stops = rules.find("stops") != std::string_view::npos,
          .cuts = rules.find("cuts") != std::string_view::npos};
}

std::string_view nameOf(Stand stand) {
  return kNames[static_cast<std::size_t>(stand)];
}

std::optional<Stand> standNamed(std::string_view name) {
  for (std::size_t i = 0; i < kStands; ++i) {
    if (kNames[i] == name) return static_cast<Stand>(i);
  }
  return std::nullopt;
}

bool failed(Stand stand) {
  return stand == Stand::kRetryable || stand == Stand::kUncertain || stand == Stand::kForGood;
}

bool reaches(Request request, Stand stand) {
  switch (request) {
    case Request::kSend:
    case Request::kFresh:
      return true;
    case Request::kResume:
      return stand == Stand::kNotStarted;
    case Request::kResumeUnknown:
      return stand == Stand::kNotStarted || stand == Stand::kUnknown || stand == Stand::kUncertain;
    case Request::kRetryFailed:
      return stand == Stand::kRetryable;
  }
  return false;
}

std::vector<Advised> adviceFor(const StandCounts& counts) {
  const auto at = [&](Stand stand) { return counts[static_cast<std::size_t>(stand)]; };
  std::vector<Advised> advice;
  if (at(Stand::kNotStarted) > 0) advice.push_back({Request::kResume, at(Stand::kNotStarted)});
  if (at(Stand::kRetryable) > 0) advice.push_back({Request::kRetryFailed, at(Stand::kRetryable)});
  if (const std::size_t unknown = at(Stand::kUnknown) + at(Stand::kUncertain); unknown > 0) {
    advice.push_back({Request::kResumeUnknown, unknown});
  }
  return advice;
}

std::string adviceName(const std::vector<Advised>& advice) {
  if (advice.empty()) return "nobody left";
  std::string text;
  for (const Advised& one : advice) {
    if (!text.empty()) text += "; ";
    text += one.request == Request::kResume        ? "--resume "
            : one.request == Request::kRetryFailed ? "--retry-failed "
                                                   : "--resume=unknown ";
    text += std::to_string(one.recipients);
  }
  return text;
}

StandCounts JournalTruth::counts() const {
  StandCounts counts{};
  for (const Stand stand : stands) ++counts[static_cast<std::size_t>(stand)];
  return counts;
}

bool JournalTruth::unfinished() const {
  const StandCounts c = counts();
  const std::size_t notStarted = c[static_cast<std::size_t>(Stand::kNotStarted)];
  return notStarted < stands.size() &&
         notStarted + c[static_cast<std::size_t>(Stand::kUnknown)] > 0;
}

std::size_t JournalTruth::left(Request request) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(stands, [&](Stand stand) { return reaches(request, stand); }));
}

Prediction predict(const std::vector<Stand>& before, const RunFacts& facts) {
  std::vector<Track> tracks;
  tracks.reserve(before.size());
  for (const Stand stand : before) {
    Track track;
    track.stand = stand;
    track.beforeStart = stand;
    track.passed.push_back({stand, false});
    tracks.push_back(std::move(track));
  }
  for (const Happening& happening : *facts.happenings) {
    apply(tracks[happening.position - 1], happening, facts);
  }
  Prediction prediction;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    prediction.allowed.push_back(allowedAfter(tracks[i], before[i], facts));
    prediction.story.push_back(tracks[i].story.empty() ? " no post" : tracks[i].story);
    prediction.startLost.push_back(facts.unclean && tracks[i].posted);
  }
  return prediction;
}

}  // namespace sim
