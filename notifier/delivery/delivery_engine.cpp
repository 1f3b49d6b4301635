#include "notifier/delivery/delivery_engine.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "notifier/delivery/send_policy.h"
#include "notifier/delivery/wechat_message.h"

namespace notifier {
namespace {

using Clock = DeliveryEngine::Clock;

// The longest the engine sleeps when it waits for answers alone: the transport wakes it for each
// of them anyway, and every post has limits of its own.
constexpr std::chrono::seconds kLongestSleep{60};

}  // namespace

// One call of deliver(): the sends under way, by the post id their transport knows them by, and
// where the starting stands.
class DeliveryEngine::Delivery {
 public:
  Delivery(DeliveryEngine& engine, RecipientQueue& queue, std::string_view content,
           DeliveryObserver& observer, const StopRequest& stop)
      : engine_(engine),
        queue_(queue),
        content_(content),
        observer_(observer),
        stop_(stop),
        concurrency_(std::clamp<std::size_t>(engine.settings_.concurrency, 1, kMaxConcurrency)),
        slots_(concurrency_) {
    // One start every `interval_` at most: no more than the rate in any one-second window.
    if (engine.settings_.rate) {
      interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                  std::max(1u, *engine.settings_.rate);
    }
  }

  Outcome run() {
    for (;;) {
      resumeWaitingSends(engine_.now_());
      startSends();
      if (busy_ == 0 && (outcome_.stopped || queueEmpty_)) return outcome_;
      sleepUntilSomethingHappens();
    }
  }

 private:
  bool startingOver() const { return outcome_.stopped || queueEmpty_; }

  // Once a stop is asked for, no send starts. The run counts as stopped only when somebody was
  // left to start: a stop that comes after the last start changes nothing.
  bool stopNoted() {
    if (outcome_.stopped) return true;
    if (!stop_.asked()) return false;
    if (!queueEmpty_ && queue_.next().has_value()) {
      outcome_.stopped = true;
    } else {
      queueEmpty_ = true;
    }
    return true;
  }

  void end(std::size_t slot) {
    const Send& send = *slots_[slot];
    observer_.finished(send.position(), send.result(), send.attempts());
    slots_[slot].reset();
    --busy_;
  }

  // Right before each post, its own token: a token is never kept from one attempt to the next.
  void readAndPost(std::size_t slot) {
    Send& send = *slots_[slot];
    send.tokenRead(engine_.tokens_.readToken());
    if (send.step() == Send::Step::kPost) {
      engine_.transport_.start(slot, send.token(), send.body());
    } else {
      end(slot);
    }
  }

  void resumeWaitingSends(Clock::time_point now) {
    for (std::size_t slot = 0; slot < concurrency_; ++slot) {
      if (slots_[slot] && slots_[slot]->step() == Send::Step::kWait &&
          slots_[slot]->waitUntil() <= now) {
        slots_[slot]->waited();
        readAndPost(slot);
      }
    }
  }

  // Starts sends in queue order while a slot is free and the pace allows, asking before each
  // whether a stop has come: a send that ends at once (its token read failed) frees its slot at
  // once, so that a token cache that is down could otherwise run through the whole list.
  void startSends() {
    for (Clock::time_point now = engine_.now_();; now = engine_.now_()) {
      if (startingOver() || stopNoted() || busy_ == concurrency_) return;
      if (nextStart_ && now < *nextStart_) return;
      const std::optional<Recipient> recipient = queue_.next();
      if (!recipient) {
        queueEmpty_ = true;
        return;
      }
      if (!observer_.starting(recipient->position)) {
        outcome_.stopped = true;
        return;
      }
      const auto free = std::ranges::find_if(
          slots_, [](const std::optional<Send>& slot) { return !slot.has_value(); });
      const auto slot = static_cast<std::size_t>(free - slots_.begin());
      slots_[slot].emplace(recipient->position,
                           buildTextMessageBody(recipient->identifier, content_));
      ++busy_;
      ++outcome_.started;
      if (engine_.settings_.rate) nextStart_ = now + interval_;
      readAndPost(slot);
    }
  }

  // Asleep in the transport until the first of: an answer, a retry's pause ending, the pace
  // allowing the next start, the observer's tick, a stop request.
  void sleepUntilSomethingHappens() {
    const Clock::time_point now = engine_.now_();
    Clock::time_point deadline = now + kLongestSleep;
    if (!startingOver() && busy_ < concurrency_ && nextStart_) {
      deadline = std::min(deadline, *nextStart_);
    }
    for (const std::optional<Send>& send : slots_) {
      if (send && send->step() == Send::Step::kWait) {
        deadline = std::min(deadline, send->waitUntil());
      }
    }
    if (const std::optional<Clock::time_point> tick = observer_.nextTick()) {
      deadline = std::min(deadline, *tick);
    }
    std::vector<WechatTransport::Completion> completions =
        engine_.transport_.wait(deadline, outcome_.stopped ? -1 : stop_.wakeFd);
    for (WechatTransport::Completion& completion : completions) {
      Send& send = *slots_[completion.id];
      send.posted(std::move(completion.answer), engine_.now_());
      if (send.step() == Send::Step::kDone) end(completion.id);
    }
    if (const std::optional<Clock::time_point> tick = observer_.nextTick();
        tick && engine_.now_() >= *tick) {
      observer_.tick(engine_.now_());
    }
  }

  DeliveryEngine& engine_;
  RecipientQueue& queue_;
  std::string_view content_;
  DeliveryObserver& observer_;
  const StopRequest& stop_;
  std::size_t concurrency_;
  Clock::duration interval_ = Clock::duration::zero();
  std::vector<std::optional<Send>> slots_;
  std::size_t busy_ = 0;
  Outcome outcome_;
  bool queueEmpty_ = false;
  std::optional<Clock::time_point> nextStart_;
};

DeliveryEngine::DeliveryEngine(TokenSource& tokens, WechatTransport& transport,
                               EngineSettings settings, Now now)
    : tokens_(tokens), transport_(transport), settings_(settings), now_(std::move(now)) {}

DeliveryEngine::Outcome DeliveryEngine::deliver(RecipientQueue& queue, std::string_view content,
                                                DeliveryObserver& observer,
                                                const StopRequest& stop) {
  return Delivery(*this, queue, content, observer, stop).run();
}

}  // namespace notifier
