#include "notifier/delivery/delivery_engine.h"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "notifier/base/secret_memory.h"
#include "notifier/delivery/limit_policy.h"
#include "notifier/delivery/send_policy.h"
#include "notifier/delivery/wechat_message.h"

namespace notifier {
namespace {

using Clock = EventLoop::Clock;

// The longest the loop sleeps in one turn when nothing is due: every read and post has limits of
// its own, so this only bounds how long a turn can be.
constexpr std::chrono::seconds kLongestSleep{60};

}  // namespace

// One call of deliver(): the sends under way, by the post id their transport knows them by, and
// where the starting stands. Every step is a callback of the loop.
class DeliveryEngine::Delivery {
 public:
  Delivery(DeliveryEngine& engine, RecipientQueue& queue, std::string_view content,
           DeliveryObserver& observer, const StopRequest& stop)
      : engine_(engine),
        loop_(engine.loop_),
        queue_(queue),
        observer_(observer),
        stop_(stop),
        bodies_(content),
        concurrency_(std::clamp<std::size_t>(engine.settings_.concurrency, 1, kMaxConcurrency)),
        slots_(concurrency_) {
    // One start every `interval_` at most: no more than the rate in any one-second window.
    if (engine.settings_.rate) {
      interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                  std::max(1u, *engine.settings_.rate);
    }
    if (engine.settings_.respectLimits) limits_.emplace(engine.settings_.rate);
  }

  ~Delivery() { wipeRefused(); }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  Outcome run() {
    if (stop_.wakeFd >= 0) {
      loop_.watch(stop_.wakeFd, EPOLLIN, [this](std::uint32_t) { onStopWoken(); });
    }
    startSends();
    while (busy_ > 0 || !startingOver()) loop_.turn(loop_.now() + kLongestSleep);
    if (stop_.wakeFd >= 0) loop_.unwatch(stop_.wakeFd);
    loop_.cancel(paceTimer_);
    loop_.cancel(tickTimer_);
    if (outcome_.limitReached) countNotStarted();
    return outcome_;
  }

 private:
  // A send under way, and what a refusal for a limit has to know of it.
  struct Underway {
    Send send;
    Clock::time_point startedAt;
    int refusals = 0;
    EventLoop::TimerId wait = 0;  // the pause before the retry, while it lasts
    bool held = false;            // waiting for the observer's clearance
  };
  // A recipient refused for now, waiting to start again before any new one.
  struct Refused {
    std::size_t position;
    std::string body;
    int refusals;
  };

  // The bodies waiting to start again name their recipients.
  void wipeRefused() {
    for (Refused& refused : refused_) wipe(refused.body);
  }

  bool startingOver() const {
    return outcome_.stopped || outcome_.limitReached || (queueEmpty_ && refused_.empty());
  }

  // Once no post can pass, every recipient not started is not sent.
  void countNotStarted() {
    outcome_.notSent += refused_.size();
    wipeRefused();
    refused_.clear();
    while (!queueEmpty_ && queue_.next()) ++outcome_.notSent;
    queueEmpty_ = true;
  }

  // Once a stop is asked for, no send starts. The run counts as stopped only when somebody was
  // left to start: a stop that comes after the last start changes nothing.
  bool stopNoted() {
    if (outcome_.stopped) return true;
    if (!stop_.asked()) return false;
    if (!refused_.empty() || (!queueEmpty_ && queue_.next().has_value())) {
      outcome_.stopped = true;
      stopHeard_ = true;
      if (busy_ > 0) observer_.stopping(busy_);
    } else {
      queueEmpty_ = true;
    }
    return true;
  }

  // A stop that comes after starting ended for another reason (a journal that cannot be
  // written) still tells who is under way, and that a second signal gives them up.
  void noteLateStop() {
    if (stopHeard_ || !outcome_.stopped || busy_ == 0 || atOnce_ || !stop_.asked()) return;
    stopHeard_ = true;
    observer_.stopping(busy_);
  }

  // Drained, so that the next asking (a stop at once) wakes the loop again: one read, which the
  // readiness just seen keeps from blocking; bytes beyond it wake the next turn.
  void onStopWoken() {
    char bytes[64];
    if (::read(stop_.wakeFd, bytes, sizeof bytes) < 0) {
      // Nothing to drain after all; the descriptor is asked again at the next readiness.
    }
    startSends();
  }

  // A stop asked for at once: every send under way ends here, but for a post whose answer is
  // already in, which is kept. A send whose post may have reached WeChat stays as its start left
  // it, for the caller to count as unknown; one that put none of its post's body on the wire (a
  // token read, a wait for the name or a connection, the pause before the retry) is not sent.
  void abandonUnderway() {
    atOnce_ = true;
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
      if (!slots_[slot]) continue;
      const Send& send = slots_[slot]->send;
      WechatTransport::Progress progress = WechatTransport::Progress::kUnsent;
      if (send.step() == Send::Step::kPost) progress = engine_.transport_.progress(slot);
      if (progress == WechatTransport::Progress::kAnswered) continue;
      engine_.transport_.cancel(slot);
      if (progress == WechatTransport::Progress::kBodyOut) {
        const std::size_t position = send.position();
        release(slot);
        ++outcome_.abandoned;
        observer_.abandoned(position);
      } else {
        withdraw(slot);
      }
    }
    outcome_.stopped = true;
  }

  // Ends the send in `slot` with nothing of it reaching WeChat, by a stop at once: not sent.
  void withdraw(std::size_t slot) {
    const std::size_t position = slots_[slot]->send.position();
    release(slot);
    ++outcome_.withdrawn;
    observer_.withdrawn(position);
  }

  void release(std::size_t slot) {
    loop_.cancel(slots_[slot]->wait);
    if (slots_[slot]->held) --held_;
    slots_[slot].reset();
    --busy_;
  }

  // Starts sends in queue order (those refused for now first) while a slot is free and the pace
  // allows, asking before each whether a stop has come.
  void startSends() {
    if (busy_ > 0 && !atOnce_ && stop_.askedAtOnce()) abandonUnderway();
    noteLateStop();
    for (;;) {
      if (startingOver() || stopNoted() || busy_ == concurrency_) return;
      const Clock::time_point now = loop_.now();
      if (const std::optional<Clock::time_point> earliest = earliestStart(now);
          earliest && now < *earliest) {
        armPace(*earliest);
        return;
      }
      std::optional<Underway> send = nextSend(now);
      if (!send) return;
      if (!observer_.starting(send->send.position())) {
        outcome_.stopped = true;
        return;
      }
      const auto free = std::ranges::find_if(
          slots_, [](const std::optional<Underway>& slot) { return !slot.has_value(); });
      const auto slot = static_cast<std::size_t>(free - slots_.begin());
      slots_[slot] = std::move(send);
      ++busy_;
      ++outcome_.started;
      nextStart_ = now + interval_;
      if (limits_) limits_->started(now);
      armTick();
      proceed(slot);
    }
  }

  // A send just started reads its token and posts once the observer clears it; held meanwhile.
  // False when it ended here, never cleared, with no post.
  bool proceed(std::size_t slot) {
    switch (observer_.clearance(slots_[slot]->send.position())) {
      case DeliveryObserver::Clearance::kGo:
        readToken(slot);
        return true;
      case DeliveryObserver::Clearance::kWait:
        slots_[slot]->held = true;
        ++held_;
        return true;
      case DeliveryObserver::Clearance::kNever:
        break;
    }
    const std::size_t position = slots_[slot]->send.position();
    release(slot);
    observer_.notSent(position, DeliveryFailure{.cause = std::string(kCauseNotCleared),
                                                .text = std::string(kCauseNotCleared),
                                                .retry = Retry::kMayPass,
                                                .errcode = std::nullopt});
    return false;
  }

  // After each tick, the sends held for their clearance are asked again.
  void releaseHeld() {
    bool ended = false;
    for (std::size_t slot = 0; held_ > 0 && slot < slots_.size(); ++slot) {
      if (!slots_[slot] || !slots_[slot]->held) continue;
      slots_[slot]->held = false;
      --held_;
      ended = !proceed(slot) || ended;
    }
    if (ended) startSends();
  }

  std::optional<Clock::time_point> earliestStart(Clock::time_point now) const {
    if (limits_) return limits_->nextStartAt(now);
    if (engine_.settings_.rate) return nextStart_;
    return std::nullopt;
  }

  std::optional<Underway> nextSend(Clock::time_point now) {
    if (!refused_.empty()) {
      Refused again = std::move(refused_.front());
      refused_.pop_front();
      return Underway{Send(again.position, std::move(again.body)), now, again.refusals};
    }
    const std::optional<Recipient> recipient = queue_.next();
    if (!recipient) {
      queueEmpty_ = true;
      return std::nullopt;
    }
    return Underway{Send(recipient->position, bodies_.bodyFor(recipient->identifier)), now, 0};
  }

  // Right before each post, its own token: a token is never kept from one attempt to the next.
  // A send abandoned meanwhile leaves its slot empty, and an answer for it is passed over; one that
  // comes after deliver() has returned finds the delivery gone.
  void readToken(std::size_t slot) {
    engine_.tokens_.readToken(
        [this, slot, alive = std::weak_ptr<int>(alive_)](TokenSource::Token token) {
          if (!alive.expired() && slots_[slot]) onToken(slot, std::move(token));
        });
  }

  void onToken(std::size_t slot, TokenSource::Token token) {
    Send& send = slots_[slot]->send;
    send.tokenRead(std::move(token));
    if (send.step() != Send::Step::kPost) {
      end(slot);
      return;
    }
    engine_.transport_.start(
        slot, send.token(), send.body(),
        [this, slot, alive = std::weak_ptr<int>(alive_)](WechatTransport::Answer answer) {
          if (!alive.expired() && slots_[slot]) {
            onPosted(slot, std::move(answer));
          }
        });
  }

  void onPosted(std::size_t slot, WechatTransport::Answer answer) {
    Send& send = slots_[slot]->send;
    send.posted(std::move(answer), loop_.now());
    if (send.step() == Send::Step::kDone) {
      end(slot);
      return;
    }
    // An answer kept through a stop at once that asks for the retry: WeChat took nothing.
    if (atOnce_) {
      withdraw(slot);
      return;
    }
    // The pause before the retry holds up this send only.
    slots_[slot]->wait = loop_.at(send.waitUntil(), [this, slot] {
      slots_[slot]->wait = 0;
      slots_[slot]->send.waited();
      readToken(slot);
    });
  }

  void end(std::size_t slot) {
    Underway ended = std::move(*slots_[slot]);
    slots_[slot].reset();
    --busy_;
    if (limits_) {
      judge(ended);
    } else {
      observer_.finished(ended.send.position(), ended.send.result(), ended.send.attempts());
    }
    armTick();
    startSends();
  }

  // What WeChat's answer says of the account's limits decides whether it is the send's outcome.
  void judge(Underway& ended) {
    const Send& send = ended.send;
    const LimitPolicy::Verdict verdict =
        limits_->judge(send.result(), ended.refusals, ended.startedAt, loop_.now());
    switch (verdict.kind) {
      case LimitPolicy::Verdict::Kind::kOutcome:
        observer_.finished(send.position(), send.result(), send.attempts());
        break;
      case LimitPolicy::Verdict::Kind::kRetryLater:
        observer_.notSent(send.position(), send.result().error());
        if (verdict.pauseBegun) {
          observer_.paused(send.result().error(), verdict.pausedUntil,
                           limits_->paceAt(verdict.pausedUntil));
        }
        requeue(Refused{send.position(), send.body(), ended.refusals + 1});
        break;
      case LimitPolicy::Verdict::Kind::kNotSent:
        observer_.notSent(send.position(), send.result().error());
        ++outcome_.notSent;
        break;
    }
    if (verdict.stopAll && !outcome_.limitReached) outcome_.limitReached = send.result().error();
  }

  // Recipients refused together (the sends under way when a limit was met) start again in list
  // order, before any new one. Every refused position lies below those still in the queue, so
  // keeping the refused in order of position is all it takes.
  void requeue(Refused refused) {
    const auto later = std::ranges::upper_bound(refused_, refused.position, {}, &Refused::position);
    refused_.insert(later, std::move(refused));
  }

  void armPace(Clock::time_point at) {
    if (paceTimer_ != 0 && paceAt_ <= at) return;
    loop_.cancel(paceTimer_);
    paceAt_ = at;
    paceTimer_ = loop_.at(at, [this] {
      paceTimer_ = 0;
      startSends();
    });
  }

  // The observer's next tick (the journal's sync) as a deadline of the loop, moved earlier when
  // the observer wants it sooner.
  void armTick() {
    const std::optional<Clock::time_point> tick = observer_.nextTick();
    if (!tick || (tickTimer_ != 0 && tickAt_ <= *tick)) return;
    loop_.cancel(tickTimer_);
    tickAt_ = *tick;
    tickTimer_ = loop_.at(*tick, [this] {
      tickTimer_ = 0;
      observer_.tick(loop_.now());
      armTick();
      releaseHeld();
    });
  }

  DeliveryEngine& engine_;
  EventLoop& loop_;
  RecipientQueue& queue_;
  DeliveryObserver& observer_;
  const StopRequest& stop_;
  TextMessageBodies bodies_;
  std::size_t concurrency_;
  Clock::duration interval_ = Clock::duration::zero();
  std::vector<std::optional<Underway>> slots_;
  std::deque<Refused> refused_;
  std::optional<LimitPolicy> limits_;
  std::size_t busy_ = 0;
  std::size_t held_ = 0;  // sends waiting for their clearance
  Outcome outcome_;
  bool queueEmpty_ = false;
  bool stopHeard_ = false;  // the observer was told of the stop
  bool atOnce_ = false;     // the stop at once came: no send goes on to another step
  Clock::time_point nextStart_{};
  EventLoop::TimerId paceTimer_ = 0;
  Clock::time_point paceAt_{};
  EventLoop::TimerId tickTimer_ = 0;
  Clock::time_point tickAt_{};
  // Expires with the delivery: the calls a token source or transport makes later find it gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

DeliveryEngine::DeliveryEngine(EventLoop& loop, TokenSource& tokens, WechatTransport& transport,
                               EngineSettings settings)
    : loop_(loop), tokens_(tokens), transport_(transport), settings_(settings) {}

DeliveryEngine::Outcome DeliveryEngine::deliver(RecipientQueue& queue, std::string_view content,
                                                DeliveryObserver& observer,
                                                const StopRequest& stop) {
  return Delivery(*this, queue, content, observer, stop).run();
}

}  // namespace notifier
