#include "notifier/base/event_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace notifier {
namespace {

std::uint64_t eventData(int fd, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
}

// Milliseconds from `now` to `until`, rounded up so that a sleep never ends just before it.
int timeoutBetween(EventLoop::TimePoint now, EventLoop::TimePoint until) {
  if (until <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
  return static_cast<int>(
      std::min<std::chrono::milliseconds::rep>(left.count(), std::numeric_limits<int>::max()));
}

}  // namespace

std::expected<std::unique_ptr<EventLoop>, std::string> EventLoop::open() {
  return make(false, TimePoint{});
}

std::expected<std::unique_ptr<EventLoop>, std::string> EventLoop::openWithVirtualTime(
    TimePoint start) {
  return make(true, start);
}

std::expected<std::unique_ptr<EventLoop>, std::string> EventLoop::make(bool virtualTime,
                                                                       TimePoint start) {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) {
    return std::unexpected(std::string("cannot make an epoll set: ") + std::strerror(errno));
  }
  return std::unique_ptr<EventLoop>(new EventLoop(std::move(epoll), virtualTime, start));
}

EventLoop::TimePoint EventLoop::now() const {
  return virtualTime_ ? virtualNow_ : Clock::now();
}

bool EventLoop::watch(int fd, std::uint32_t events, ReadyCallback ready) {
  const auto found = watches_.find(fd);
  const bool known = found != watches_.end();
  Watch& watch = known ? found->second : watches_[fd];
  if (!known) watch.generation = nextGeneration_++;
  // The kernel is told every time, also when the events are those it has: a descriptor resting
  // or watched here may have been closed and its number given to another one since, which the
  // kernel's set does not hold. Modifying an entry it holds costs one call, as resting meant.
  epoll_event event{};
  event.events = events;
  event.data.u64 = eventData(fd, watch.generation);
  bool added = ::epoll_ctl(epoll_.get(), known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) == 0;
  if (!added && known && errno == ENOENT) {
    // Another descriptor under the number: a new generation, so that whatever the kernel still
    // reports of the one before is passed over.
    watch.generation = nextGeneration_++;
    event.data.u64 = eventData(fd, watch.generation);
    added = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  }
  if (!added) {
    const int error = errno;
    watches_.erase(fd);
    errno = error;
    return false;
  }
  watch.events = events;
  watch.ready = std::move(ready);
  return true;
}

void EventLoop::unwatch(int fd) {
  if (watches_.erase(fd) == 0) return;
  // A descriptor closed already has left the set by itself.
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

bool EventLoop::watching(int fd) const {
  const auto found = watches_.find(fd);
  return found != watches_.end() && found->second.ready != nullptr;
}

void EventLoop::rest(int fd) {
  if (const auto found = watches_.find(fd); found != watches_.end()) found->second.ready = nullptr;
}

EventLoop::TimerId EventLoop::at(TimePoint when, Callback callback) {
  const TimerId id = nextTimer_++;
  timers_.emplace(std::make_pair(when, id), std::move(callback));
  timerTimes_.emplace(id, when);
  return id;
}

void EventLoop::cancel(TimerId& id) {
  if (const auto found = timerTimes_.find(id); found != timerTimes_.end()) {
    timers_.erase({found->second, id});
    timerTimes_.erase(found);
  }
  id = 0;
}

void EventLoop::defer(Callback callback) {
  deferred_.push_back(std::move(callback));
}

void EventLoop::turn(TimePoint until) {
  // A turn that did deferred work does not sleep: that work may be what its caller waits for.
  const bool worked = runDeferred();
  const TimePoint deadline = nearestDeadline(until);
  const bool busy = worked || !deferred_.empty();
  // Nor does it ask the kernel, when the turn before did: deferred work comes in short chains
  // (a read's answer, then its post), and the descriptors are looked at every other turn at least.
  int count = 0;
  if (!busy || !polledLastTurn_) {
    const TimePoint looked = now();
    const int timeout = virtualTime_ || busy ? 0 : timeoutBetween(looked, deadline);
    count = ::epoll_wait(epoll_.get(), events_.data(), static_cast<int>(events_.size()), timeout);
    // A signal's handler interrupts the sleep; the stop it notes is read on its own descriptor.
    const bool interrupted = count < 0;
    if (interrupted) count = 0;
    noteLook(looked, count, timeout > 0 && !interrupted ? deadline : looked);
    polledLastTurn_ = true;
  } else {
    polledLastTurn_ = false;
  }
  if (virtualTime_ && count == 0 && !busy) {
    virtualNow_ = std::max(virtualNow_, deadline);
    lookedUntil_ = virtualNow_;
  }
  dispatchReady(count);
  runDueTimers();
}

void EventLoop::noteLook(TimePoint looked, int count, TimePoint sleptTowards) {
  // A look that filled the events taken at once may have left ready descriptors behind: it says
  // nothing of those until the next.
  if (static_cast<std::size_t>(count) == events_.size()) return;
  // A sleep that ended with nothing ready saw nothing until it ended, at its deadline at most.
  const TimePoint seen = count == 0 ? std::max(looked, std::min(now(), sleptTowards)) : looked;
  lookedUntil_ = std::max(lookedUntil_, seen);
}

bool EventLoop::runDeferred() {
  // Callbacks deferred by these run at the next turn, so that none can keep the loop from its
  // descriptors and deadlines.
  std::vector<Callback> now = std::exchange(deferred_, {});
  for (Callback& callback : now) callback();
  return !now.empty();
}

void EventLoop::dispatchReady(int count) {
  for (int i = 0; i < count; ++i) {
    const epoll_event& event = events_[static_cast<std::size_t>(i)];
    const int fd = static_cast<int>(event.data.u64 & 0xffffffffU);
    const auto found = watches_.find(fd);
    // Unwatched, or watched anew, by an earlier callback of this turn.
    if (found == watches_.end() ||
        found->second.generation != static_cast<std::uint32_t>(event.data.u64 >> 32)) {
      continue;
    }
    // Something happened on a descriptor at rest: now the kernel stops watching it.
    if (found->second.ready == nullptr) {
      unwatch(fd);
      continue;
    }
    // A copy: the callback may unwatch its own descriptor.
    const ReadyCallback ready = found->second.ready;
    ready(event.events);
  }
}

void EventLoop::runDueTimers() {
  // A deadline is kept only once the descriptors were looked at after it came: a process that
  // waited for a CPU past a deadline may find the answer it waited for already there, and a
  // turn that skips the kernel, or takes only part of what is ready, has not seen it yet.
  const TimePoint current = lookedUntil_;
  // Deadlines set by these callbacks wait for the next turn, even those already due, so that one
  // that sets itself again cannot hold the loop here.
  const TimerId firstNew = nextTimer_;
  for (auto next = timers_.begin(); next != timers_.end() && next->first.first <= current;) {
    if (next->first.second >= firstNew) {
      ++next;
      continue;
    }
    auto node = timers_.extract(next);
    timerTimes_.erase(node.key().second);
    node.mapped()();
    next = timers_.begin();
  }
}

EventLoop::TimePoint EventLoop::nearestDeadline(TimePoint until) const {
  if (timers_.empty()) return until;
  return std::min(until, timers_.begin()->first.first);
}

}  // namespace notifier
