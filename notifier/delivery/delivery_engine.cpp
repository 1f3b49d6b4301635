#include "notifier/delivery/delivery_engine.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "notifier/delivery/send_policy.h"
#include "notifier/delivery/wechat_message.h"

namespace notifier {
namespace {

// The longest the engine sleeps when it waits for answers alone: the transport wakes it for each
// of them anyway, and every post has limits of its own.
constexpr std::chrono::seconds kLongestSleep{60};

}  // namespace

DeliveryEngine::DeliveryEngine(TokenSource& tokens, WechatTransport& transport,
                               EngineSettings settings, Now now)
    : tokens_(tokens), transport_(transport), settings_(settings), now_(std::move(now)) {}

DeliveryEngine::Outcome DeliveryEngine::deliver(RecipientQueue& queue, std::string_view content,
                                                DeliveryObserver& observer,
                                                const StopRequest& stop) {
  const std::size_t concurrency =
      std::clamp<std::size_t>(settings_.concurrency, 1, kMaxConcurrency);
  // One start every `interval` at most: no more than `rate` in any one-second window.
  const Clock::duration interval =
      settings_.rate ? std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                           std::max(1u, *settings_.rate)
                     : Clock::duration::zero();

  // The sends under way, by the post id their transport knows them by.
  std::vector<std::optional<Send>> slots(concurrency);
  std::size_t busy = 0;
  Outcome outcome;
  bool queueEmpty = false;
  std::optional<Clock::time_point> nextStart;

  const auto end = [&](std::size_t slot) {
    const Send& send = *slots[slot];
    observer.finished(send.position(), send.result(), send.attempts());
    slots[slot].reset();
    --busy;
  };
  // Right before each post, its own token: a token is never kept from one attempt to the next.
  const auto readAndPost = [&](std::size_t slot) {
    Send& send = *slots[slot];
    send.tokenRead(tokens_.readToken());
    if (send.step() == Send::Step::kPost) {
      transport_.start(slot, send.token(), send.body());
    } else {
      end(slot);
    }
  };

  for (;;) {
    if (!outcome.stopped && stop.requested && stop.requested()) outcome.stopped = true;
    Clock::time_point now = now_();

    for (std::size_t slot = 0; slot < concurrency; ++slot) {
      if (slots[slot] && slots[slot]->step() == Send::Step::kWait &&
          slots[slot]->waitUntil() <= now) {
        slots[slot]->waited();
        readAndPost(slot);
      }
    }

    while (!outcome.stopped && !queueEmpty && busy < concurrency &&
           (!nextStart || now >= *nextStart)) {
      const std::optional<Recipient> recipient = queue.next();
      if (!recipient) {
        queueEmpty = true;
        break;
      }
      if (!observer.starting(recipient->position)) {
        outcome.stopped = true;
        break;
      }
      const auto free = std::find_if(slots.begin(), slots.end(),
                                     [](const std::optional<Send>& s) { return !s.has_value(); });
      const auto slot = static_cast<std::size_t>(free - slots.begin());
      slots[slot].emplace(recipient->position,
                          buildTextMessageBody(recipient->identifier, content));
      ++busy;
      ++outcome.started;
      if (settings_.rate) nextStart = now + interval;
      readAndPost(slot);
      now = now_();
    }

    if (busy == 0 && (outcome.stopped || queueEmpty)) return outcome;

    // Asleep until the first of: an answer, a retry's pause ending, the pace allowing the next
    // start, the observer's tick, a stop request.
    Clock::time_point deadline = now + kLongestSleep;
    if (!outcome.stopped && !queueEmpty && busy < concurrency && nextStart) {
      deadline = std::min(deadline, *nextStart);
    }
    for (const std::optional<Send>& send : slots) {
      if (send && send->step() == Send::Step::kWait)
        deadline = std::min(deadline, send->waitUntil());
    }
    if (const std::optional<Clock::time_point> tick = observer.nextTick()) {
      deadline = std::min(deadline, *tick);
    }
    std::vector<WechatTransport::Completion> completions =
        transport_.wait(deadline, outcome.stopped ? -1 : stop.wakeFd);
    for (WechatTransport::Completion& completion : completions) {
      Send& send = *slots[completion.id];
      send.posted(std::move(completion.answer), now_());
      if (send.step() == Send::Step::kDone) end(completion.id);
    }
    if (const std::optional<Clock::time_point> tick = observer.nextTick();
        tick && now_() >= *tick) {
      observer.tick(now_());
    }
  }
}

}  // namespace notifier
