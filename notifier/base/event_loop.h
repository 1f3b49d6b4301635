// The run's one loop: every wait of a delivery (sockets of WeChat's connections and of the token
// cache, a send's pause before its retry, the pace of the starts, the journal's sync, the stop
// signal) is a descriptor it watches or a deadline it keeps, and it sleeps only towards the
// nearest of them. Callbacks run on the caller's thread, one at a time; none may block.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "notifier/base/unique_fd.h"

namespace notifier {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Callback = std::function<void()>;
  // Called with the epoll events that happened: EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP.
  using ReadyCallback = std::function<void(std::uint32_t events)>;
  // Names a deadline for cancel(); 0 names none.
  using TimerId = std::uint64_t;

  // A loop on the system's clock. Fails with the system's reason when no epoll set can be made (a
  // process out of descriptors).
  static std::expected<std::unique_ptr<EventLoop>, std::string> open();

  // A loop whose time starts at `start` and moves only when the loop has nothing to do before its
  // nearest deadline: it then jumps there at once instead of sleeping. For tests of what runs on
  // the loop, in which time is part of what is checked.
  static std::expected<std::unique_ptr<EventLoop>, std::string> openWithVirtualTime(
      TimePoint start);

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop() = default;

  TimePoint now() const;

  // Watches `fd` (level-triggered) for `events`, EPOLLIN and or EPOLLOUT (errors and hang-ups are
  // always reported), calling `ready` whenever some of them happen; watching a descriptor already
  // watched or resting replaces its events and its callback. A descriptor watched is heard
  // whatever happened before: one closed while watched or resting, without unwatch or forget, and
  // whose number now names another descriptor, is watched afresh. Returns false, errno set, when
  // the kernel refuses (a closed descriptor); the number is then no longer watched.
  bool watch(int fd, std::uint32_t events, ReadyCallback ready);
  void unwatch(int fd);
  bool watching(int fd) const;
  // Stops calling back for `fd`, which stays open and is likely to be watched again for the same
  // events soon (a kept connection between two requests): the kernel is asked to stop watching
  // it only if something happens on it meanwhile, so that watching it again costs one call to
  // the kernel, not two.
  void rest(int fd);
  // Forgets `fd`, which the caller is about to close: closing it takes it out of the kernel's set.
  // A caller that forgets to forget loses nothing (see watch); it only keeps an entry here until
  // the number is watched or unwatched again.
  void forget(int fd) { watches_.erase(fd); }

  // Calls `callback` once `when` has come, from the loop. Deadlines that come at the same time
  // are kept in the order they were set.
  TimerId at(TimePoint when, Callback callback);
  // Forgets the deadline `id` names (one already kept or forgotten is passed over) and sets `id`
  // to 0.
  void cancel(TimerId& id);

  // Calls `callback` from the loop before it next sleeps: for work that must not run inside the
  // call that asks for it.
  void defer(Callback callback);

  // One turn: runs the deferred callbacks; sleeps until a watched descriptor is ready, the
  // nearest deadline comes or `until` does (not at all when it ran deferred callbacks or more
  // wait: they may be what the caller waits for); then calls the callbacks of the descriptors
  // that are ready and of the deadlines that have come, those whose time came before the
  // descriptors were last looked at: what was ready when a deadline came is heard first, however
  // long the process waited for a CPU. Callbacks may watch, unwatch, set and cancel freely.
  void turn(TimePoint until);

 private:
  struct Watch {
    std::uint32_t events = 0;
    std::uint32_t generation = 0;
    ReadyCallback ready;
  };

  // Events taken from the kernel at once; more wait for the next turn.
  static constexpr std::size_t kEventsAtOnce = 256;

  static std::expected<std::unique_ptr<EventLoop>, std::string> make(bool virtualTime,
                                                                     TimePoint start);
  EventLoop(UniqueFd epoll, bool virtualTime, TimePoint start)
      : epoll_(std::move(epoll)),
        virtualTime_(virtualTime),
        virtualNow_(start),
        events_(kEventsAtOnce) {}

  // Runs the callbacks deferred so far; true when there was any.
  bool runDeferred();
  void dispatchReady(int count);
  // Notes how far the descriptors have been looked at: a look taken at `looked` that found
  // `count` ready, after sleeping towards `sleptTowards` (`looked` when it did not sleep).
  void noteLook(TimePoint looked, int count, TimePoint sleptTowards);
  // Runs the callbacks of the deadlines that came before the descriptors were last looked at.
  void runDueTimers();
  TimePoint nearestDeadline(TimePoint until) const;

  UniqueFd epoll_;
  bool virtualTime_;
  TimePoint virtualNow_;
  std::unordered_map<int, Watch> watches_;
  std::uint32_t nextGeneration_ = 1;
  std::map<std::pair<TimePoint, TimerId>, Callback> timers_;
  std::unordered_map<TimerId, TimePoint> timerTimes_;
  TimerId nextTimer_ = 1;
  std::vector<Callback> deferred_;
  std::vector<epoll_event> events_;
  bool polledLastTurn_ = false;
  TimePoint lookedUntil_{};  // the descriptors were looked at after every time before this
};

}  // namespace notifier
