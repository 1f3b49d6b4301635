// The delivery engine: keeps up to a set number of sends under way at once on the caller's one
// thread and its event loop, starting them in list order, each following the send policy
// (send_policy.h), with the token read from a TokenSource and the posts made through a
// WechatTransport. Every wait is a step of the loop: a token read, a post, one send's pause before
// its retry (which never holds up the others), the next start the pace allows, the observer's
// tick, the stop request.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "notifier/base/descriptor_limit.h"
#include "notifier/base/event_loop.h"
#include "notifier/base/stop_request.h"
#include "notifier/delivery/delivery_failure.h"
#include "notifier/delivery/token_source.h"
#include "notifier/delivery/wechat_transport.h"

namespace notifier {

// A recipient to send to: its place in the configuration (counted from 1) and its identifier.
struct Recipient {
  std::size_t position;
  std::string_view identifier;  // valid until the next call of RecipientQueue::next
};

// The recipients of one delivery, in the order their sends start.
class RecipientQueue {
 public:
  virtual ~RecipientQueue() = default;
  // The next recipient, or nullopt when there is none left.
  virtual std::optional<Recipient> next() = 0;
};

// What the engine tells its caller about each send, as it happens.
class DeliveryObserver {
 public:
  using Clock = EventLoop::Clock;
  virtual ~DeliveryObserver() = default;

  // The send to `position` is about to start: its token read and first post follow at once.
  // Returns false when it must not start (its start could not be recorded, say); then it does not,
  // and no later send starts either.
  virtual bool starting(std::size_t position) = 0;
  // Whether the send to `position`, just started, may read its token and post. kWait holds it (its
  // start is not yet where it must be before anything goes out, such as the journal's disk) until
  // a later answer after a tick(); kNever ends it there, with no post, and notSent() is told.
  enum class Clearance { kGo, kWait, kNever };
  virtual Clearance clearance(std::size_t /*position*/) { return Clearance::kGo; }
  // The send to `position` has ended after `attempts` posts (0 when none was made): delivered, or
  // failed with `result`'s failure.
  virtual void finished(std::size_t position, const std::expected<void, DeliveryFailure>& result,
                        int attempts) = 0;
  // The send to `position` ended without WeChat taking its message, refused by a limit
  // (respectLimits only): it is not sent, and goes back among those not started; when the limit
  // passes with time it starts again later (starting() is told again). Also told of a send that
  // clearance() ended before its post (cause kCauseNotCleared), which never starts again.
  virtual void notSent(std::size_t /*position*/, const DeliveryFailure& /*why*/) {}
  // No send starts before `until`: WeChat refused a post with `why` (respectLimits only); then
  // sends start at most `pace` a second (nullopt: NOTIFIER_RATE alone, or no limit).
  virtual void paused(const DeliveryFailure& /*why*/, Clock::time_point /*until*/,
                      std::optional<double> /*pace*/) {}
  // A stop was asked for while `underway` sends were under way and somebody was left to start: no
  // send starts after this, and those under way finish within their limits unless the stop is
  // asked for again at once.
  virtual void stopping(std::size_t /*underway*/) {}
  // The send to `position` was given up with no outcome, by a stop asked for at once: some of its
  // post's body went out, so it may or may not have reached WeChat. finished() and notSent() are
  // never told of it.
  virtual void abandoned(std::size_t /*position*/) {}
  // The send to `position` was given up by a stop asked for at once before any of its post's
  // body went out (in a token read, waiting for a connection, in the pause before its retry):
  // WeChat has nothing of it, and it goes back to where it stood before it started.
  virtual void withdrawn(std::size_t /*position*/) {}
  // When the observer next wants tick() called, even if nothing else happens; nullopt for never.
  // Asked again after each start and end.
  virtual std::optional<Clock::time_point> nextTick() const { return std::nullopt; }
  virtual void tick(Clock::time_point) {}
};

// The cause of a send that clearance() ended before it read its token.
inline constexpr std::string_view kCauseNotCleared = "its start could not be made safe";

struct EngineSettings {
  // Sends under way at once: 1 to kMaxConcurrency. 1 is one send after the other: read, post,
  // (pause, read, post,) read, post...
  std::size_t concurrency = 1;
  // Sends started a second at most, evenly spaced; nullopt for no limit.
  std::optional<unsigned> rate;
  // Whether WeChat's refusals for the account's limits pause and pace the starts, or stop them
  // (limit_policy.h), instead of each being that recipient's failure.
  bool respectLimits = false;
};

class DeliveryEngine {
 public:
  // The engine on `loop`, over `tokens` and `transport`, which must serve settings.concurrency
  // reads and posts at once on the same loop and outlive the engine.
  DeliveryEngine(EventLoop& loop, TokenSource& tokens, WechatTransport& transport,
                 EngineSettings settings);

  struct Outcome {
    std::size_t started = 0;  // sends started, every one of which has ended
    // Starting ended with recipients of the queue left unstarted: a stop request, or an
    // observer's refusal. A stop asked for after the last start leaves this false.
    bool stopped = false;
    // respectLimits only: starting ended because no post could pass (a daily quota used up, say):
    // why, and how many recipients are not sent, those refused for it and those never started.
    std::optional<DeliveryFailure> limitReached;
    std::size_t notSent = 0;
    // Sends under way given up by a stop asked for at once (stopped is then true): those whose
    // post may have reached WeChat, each with no outcome, and those that sent nothing.
    std::size_t abandoned = 0;
    std::size_t withdrawn = 0;
  };

  // Sends `content` to the recipients of `queue`, starting each send as soon as fewer than
  // settings.concurrency are under way and the pace allows, in queue order. Tells `observer` of
  // each start and end. `stop` is asked before every start, and its wake descriptor is watched
  // (and drained once it woke the loop): once it asks for a stop, or the observer refuses a
  // start, no further send starts; the sends under way finish within their limits. Once it asks
  // for the stop at once, every send under way ends there (but for a post whose answer is in,
  // which ends with it): its post is cancelled on the transport, a token read's answer is passed
  // over, and the observer is told it was abandoned, or withdrawn when none of its post's body
  // went out (WechatTransport::progress). Turns the loop until every send started has ended, been
  // abandoned or withdrawn. Never prints, never
  // throws.
  Outcome deliver(RecipientQueue& queue, std::string_view content, DeliveryObserver& observer,
                  const StopRequest& stop = {});

 private:
  class Delivery;

  EventLoop& loop_;
  TokenSource& tokens_;
  WechatTransport& transport_;
  EngineSettings settings_;
};

}  // namespace notifier
