// What a simulated run meets outside itself, decided from a seed: a WeChat that takes or refuses
// each post and keeps what happened (which post went to whom, what it answered, whether the run
// read the answer or gave the post up), a token cache that answers late or not at all, an operator
// API server, SIGTERM (once or twice) at a chosen moment, and a disk that fills up, fails a sync,
// syncs in the background, or loses what it had not synced when the power goes. Time is the event
// loop's virtual time, and the wall clock reads the moment the history gives the run.
#pragma once

#include <chrono>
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

// Thrown from inside the run to end it where it stands, as SIGKILL or a power cut would: nothing
// after it runs.
struct SimulatedKill {};

// How WeChat answers one post.
enum class Reply : std::uint8_t {
  kTaken,           // errcode 0
  kNotFollower,     // errcode 40003: not an OpenID of this account
  kUnfollowed,      // errcode 43004: no longer a follower
  kNotWritten,      // errcode 45015: has not written within 48 hours
  kTooMany,         // errcode 45047: too many messages to this follower
  kBusy,            // errcode -1
  kMinuteQuota,     // errcode 45011
  kDailyQuota,      // errcode 45009
  kNoPermission,    // errcode 48001
  kAddressRefused,  // errcode 40164
  kTokenInvalid,    // errcode 40001
  kTokenWrong,      // errcode 40014
  kTokenMissing,    // errcode 41001
  kExpired,         // errcode 42001: the send reads the token again and posts once more
  kUnreachable,     // no connection: the post never reached WeChat
  kNoAnswerTaken,   // the post went out whole, WeChat took it, the answer was lost
  kNoAnswerLost,    // the post went out whole and WeChat never saw it
  kServerError,     // HTTP 503 from WeChat after taking it
};

// Whose fault a refusal is, which decides what the follower is owed afterwards.
enum class Scope : std::uint8_t {
  kTaken,      // WeChat took the notice
  kFollower,   // this follower cannot get it: failed for good
  kAccount,    // the account or its token: not the follower's fault
  kPassing,    // WeChat could not take it now, or was never reached: may pass
  kUncertain,  // the post went out and nobody knows what became of it
  kExpired,    // 42001: account scope after the one retry, else the send goes on
};

Scope scopeOf(Reply answer);
// Whether an answer of this kind means WeChat took the notice.
bool taken(Reply answer);
// "40003", "-1", "unreachable", ... for the history's log.
std::string replyName(Reply answer);

// One run's weather, drawn before it starts.
struct Weather {
  // Each post's answer: kTaken, or a failure drawn from `failures`, with `failureRate`.
  double failureRate = 0;
  std::vector<Reply> failures;
  double tokenFailureRate = 0;
  // How long a token read takes, at most (virtual milliseconds).
  int tokenLatencyMs = 0;
  // The status check: 200, another code, or no answer (nullopt).
  std::optional<long> statusCode = 200;
  // A stop (SIGTERM) that comes while the token cache is being prepared or the status check is
  // under way, before anything is sent.
  bool stopAtStartUp = false;
  bool stopAtStatusCheck = false;
  // The n-th event of the delivery (each post started, each answer, each token read's end) at
  // which SIGTERM comes, a second SIGTERM comes, the process is killed, or the power is cut; the
  // byte of the journal at which the disk is full, or the process is killed. -1: never.
  long stopAtEvent = -1;
  long stopAgainAtEvent = -1;
  long killAtEvent = -1;
  long cutAtEvent = -1;
  long fullAtByte = -1;
  long killAtByte = -1;
  // The disk: whether it syncs in the background (startSync), how long a sync takes, and the
  // n-th sync that fails (-1: none).
  bool asyncSync = false;
  int syncLatencyMs = 0;
  long failSyncAt = -1;
  // At a power cut, whether all the unsynced bytes go, or a random part of them stays (its last
  // record torn).
  bool cutKeepsPart = false;

  // Healthy: every post taken, nothing stops the run.
  static Weather healthy() { return {}; }
  // Its moments scaled to a list of `recipients`.
  static Weather drawn(Rng& rng, std::size_t recipients);
  bool unclean() const {
    return killAtEvent >= 0 || cutAtEvent >= 0 || killAtByte >= 0 || fullAtByte >= 0 ||
           failSyncAt >= 0;
  }
};

// What WeChat saw of one post or one send's end, in the order it happened.
struct Happening {
  enum class Kind : std::uint8_t {
    kPosted,     // the post's body reached WeChat's side of the wire
    kAnswered,   // the run read WeChat's answer
    kCancelled,  // the run gave the post up with no answer
  };
  Kind kind;
  std::size_t position;
  Reply reply;  // as drawn when the post went out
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
  bool syncFailed = false;
  bool killed = false;
  bool powerCut = false;
  // A refusal that holds for every post (the account's, or its token's) was answered, or ten
  // posts in a row found no connection.
  bool limitHit = false;
  std::size_t unreachableInARow = 0;
  bool statusChecked = false;
  std::size_t tokenFailures = 0;
  std::vector<std::size_t> takenNow;  // positions WeChat took during this run
  std::vector<Happening> happenings;  // every post, answer read and post given up, in order
};

// The outside of one run: fills a RunOutside whose parts forward to this object, which must
// outlive the run.
class SimOutside {
 public:
  SimOutside(Weather weather, Followers& followers, Rng& rng,
             notifier::EnvironmentLookup environment,
             std::chrono::system_clock::time_point wallTime);
  SimOutside(const SimOutside&) = delete;
  SimOutside& operator=(const SimOutside&) = delete;
  ~SimOutside();

  const notifier::RunOutside& outside() const { return outside_; }
  const Observed& observed() const { return observed_; }
  // The run ended at a SimulatedKill: notes it, and when it was a power cut, takes from every
  // file this run wrote what the disk had not synced (all of it, or all but a random part).
  void ended();

 private:
  class Wechat;
  class Tokens;
  class Stop;
  class Disk;

  // Counts one event of the delivery; fires the stop or the kill set for it.
  void event();
  // Ends the process where it stands: throws SimulatedKill.
  [[noreturn]] void die();
  Reply draw();

  Weather weather_;
  Followers& followers_;
  Rng& rng_;
  Observed observed_;
  long events_ = 0;
  bool dead_ = false;
  notifier::EventLoop* loop_ = nullptr;
  std::unique_ptr<Disk> disk_;
  notifier::RunOutside outside_;
};

}  // namespace sim
