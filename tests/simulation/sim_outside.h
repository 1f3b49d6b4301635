// What a simulated run meets outside itself, decided from a seed: a WeChat that takes or refuses
// each post (and remembers whom it took, as the followers would), a token cache, an operator API
// server, a SIGTERM at a chosen moment, and a disk that fills up or a kill at a chosen byte of
// the journal or moment of the delivery. Time is the event loop's virtual time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "notifier/run/run_outside.h"

namespace sim {

using Rng = std::mt19937_64;

// Thrown from inside the run to end it where it stands, as SIGKILL would: nothing after it runs,
// and the journal holds exactly the bytes written before it.
struct SimulatedKill {};

// How WeChat answers one post.
enum class Reply : std::uint8_t {
  kTaken,           // errcode 0
  kForGood,         // errcode 40003: not a follower of this account
  kBusy,            // errcode -1
  kMinuteQuota,     // errcode 45011
  kDailyQuota,      // errcode 45009
  kNoPermission,    // errcode 48001
  kAddressRefused,  // errcode 40164
  kExpired,         // errcode 42001: the send reads the token again and posts once more
  kUnreachable,     // no connection: the post never reached WeChat
  kNoAnswerTaken,   // the post went out whole, WeChat took it, the answer was lost
  kNoAnswerLost,    // the post went out whole and WeChat never saw it
  kServerError,     // HTTP 503 from WeChat after taking it
};

// Whether an answer of this kind means WeChat took the notice.
bool taken(Reply answer);

// One run's weather, drawn before it starts.
struct Weather {
  // Each post's answer: kTaken, or a failure drawn from `failures`, with `failureRate`.
  double failureRate = 0;
  std::vector<Reply> failures;
  double tokenFailureRate = 0;
  // The status check: 200, another code, or no answer (nullopt).
  std::optional<long> statusCode = 200;
  // The n-th event of the delivery (each post started, each answer) at which SIGTERM comes, or
  // the process is killed; the byte of the journal at which the disk is full, or the process is
  // killed. -1: never.
  long stopAtEvent = -1;
  // The event at which a second SIGTERM comes, asking for the stop at once; -1: never.
  long stopAgainAtEvent = -1;
  long killAtEvent = -1;
  long fullAtByte = -1;
  long killAtByte = -1;

  // Healthy: every post taken, nothing stops the run.
  static Weather healthy() { return {}; }
  static Weather drawn(Rng& rng);
};

// What the followers received, across every run of a history: how many notices each took.
struct Followers {
  std::map<std::string, std::size_t> positionOf;  // by OpenID
  std::vector<std::size_t> takes;                 // by position - 1
};

// What happened during one run, as the outside saw it.
struct Observed {
  bool stopFired = false;
  bool stopAgainFired = false;
  bool diskFull = false;
  bool killed = false;
  // A refusal that stops every start under NOTIFIER_RESPECT_LIMITS was answered.
  bool limitHit = false;
  std::size_t unreachableInARow = 0;
  bool statusChecked = false;
  std::vector<std::size_t> takenNow;  // positions WeChat took during this run
};

// The outside of one run: fills a RunOutside whose parts forward to this object, which must
// outlive the run.
class SimOutside {
 public:
  SimOutside(Weather weather, Followers& followers, Rng& rng,
             notifier::EnvironmentLookup environment);
  SimOutside(const SimOutside&) = delete;
  SimOutside& operator=(const SimOutside&) = delete;
  ~SimOutside();

  const notifier::RunOutside& outside() const { return outside_; }
  const Observed& observed() const { return observed_; }
  void noteKilled() { observed_.killed = true; }

 private:
  class Wechat;
  class Tokens;
  class Stop;
  class Disk;

  // Counts one event of the delivery; fires the stop or the kill set for it.
  void event();
  Reply draw();

  Weather weather_;
  Followers& followers_;
  Rng& rng_;
  Observed observed_;
  long events_ = 0;
  notifier::EventLoop* loop_ = nullptr;
  std::unique_ptr<Disk> disk_;
  notifier::RunOutside outside_;
};

}  // namespace sim
