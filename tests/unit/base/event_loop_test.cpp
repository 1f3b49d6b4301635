#include "notifier/base/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using notifier::EventLoop;
using notifier::UniqueFd;

TEST(EventLoopTest, DeadlinesComeInTheirOrderAndACancelledOneNever) {
  auto loop = *EventLoop::openWithVirtualTime(EventLoop::TimePoint{});
  const EventLoop::TimePoint start = loop->now();
  std::vector<std::string> seen;
  loop->at(start + 30ms, [&] { seen.push_back("30"); });
  loop->at(start + 10ms, [&] { seen.push_back("10"); });
  EventLoop::TimerId dropped = loop->at(start + 20ms, [&] { seen.push_back("20"); });
  loop->at(start + 10ms, [&] {
    seen.push_back("10 again");
    // A deadline set from a callback, already due, waits for the next turn.
    loop->at(loop->now(), [&] { seen.push_back("set by 10 again"); });
  });
  loop->cancel(dropped);
  EXPECT_EQ(dropped, 0u);
  for (int turn = 0; turn < 5; ++turn) loop->turn(start + 1s);
  EXPECT_EQ(seen, (std::vector<std::string>{"10", "10 again", "set by 10 again", "30"}));
  EXPECT_EQ(loop->now(), start + 1s) << "virtual time moves to the next deadline, then `until`";
}

TEST(EventLoopTest, ATurnThatRanDeferredWorkReturnsWithoutSleeping) {
  auto loop = *EventLoop::open();
  int calls = 0;
  loop->defer([&] {
    ++calls;
    loop->defer([&] { ++calls; });
  });
  const auto started = EventLoop::Clock::now();
  loop->turn(started + 10s);
  EXPECT_EQ(calls, 1);
  loop->turn(started + 10s);
  EXPECT_EQ(calls, 2);
  EXPECT_LT(EventLoop::Clock::now() - started, 1s) << "deferred work never waits on a sleep";
  loop->turn(EventLoop::Clock::now() + 50ms);
  EXPECT_GE(EventLoop::Clock::now() - started, 50ms) << "with nothing to do, it sleeps";
}

TEST(EventLoopTest, AReadyDescriptorWakesTheLoopAndAnUnwatchedOneNever) {
  auto loop = *EventLoop::open();
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const UniqueFd a(ends[0]), b(ends[1]);
  std::vector<std::uint32_t> events;
  ASSERT_TRUE(loop->watch(a.get(), EPOLLIN, [&](std::uint32_t ready) {
    events.push_back(ready);
    loop->unwatch(a.get());  // from its own callback
  }));
  ASSERT_EQ(::write(b.get(), "x", 1), 1);
  const auto started = EventLoop::Clock::now();
  loop->turn(started + 10s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0] & EPOLLIN, 0u);
  EXPECT_LT(EventLoop::Clock::now() - started, 1s);
  loop->turn(EventLoop::Clock::now() + 20ms);
  EXPECT_EQ(events.size(), 1u) << "still readable, but no longer watched";
  EXPECT_FALSE(loop->watching(a.get()));
  EXPECT_FALSE(loop->watch(-1, EPOLLIN, [](std::uint32_t) {}));
}

// A descriptor at rest, closed without forget, whose number the next descriptor takes: watching
// that one must be heard, though the loop already knew the number with the same events.
TEST(EventLoopTest, ADescriptorWatchedIsHeardAfterItsNumberWasRestedClosedAndReused) {
  auto loop = *EventLoop::open();
  for (const bool restedFirst : {true, false}) {
    SCOPED_TRACE(restedFirst ? "rested, then closed" : "closed while watched");
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const UniqueFd peer(ends[1]);
    int first = ends[0];
    ASSERT_TRUE(loop->watch(first, EPOLLIN, [](std::uint32_t) {}));
    if (restedFirst) loop->rest(first);
    ::close(first);

    // The lowest free number is the one just closed.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const UniqueFd reused(ends[0]), writer(ends[1]);
    ASSERT_EQ(reused.get(), first);
    int heard = 0;
    ASSERT_TRUE(loop->watch(reused.get(), EPOLLIN, [&](std::uint32_t) {
      ++heard;
      loop->unwatch(reused.get());
    }));
    ASSERT_EQ(::write(writer.get(), "x", 1), 1);
    // Waits until the event comes (it is there already), or a generous second.
    const auto until = EventLoop::Clock::now() + 1s;
    while (heard == 0 && EventLoop::Clock::now() < until) loop->turn(until);
    EXPECT_EQ(heard, 1);
  }
}

// A process that waited for a CPU past a deadline finds what it waited for already there: the
// answer is heard before the deadline is kept, also when the turn skips the kernel (deferred work
// in a row) or more descriptors are ready than a turn takes at once.
TEST(EventLoopTest, WhatWasReadyWhenADeadlineCameIsHeardBeforeIt) {
  for (const std::size_t pairs : {std::size_t{1}, std::size_t{300}}) {
    SCOPED_TRACE(std::to_string(pairs) + " answers ready");
    auto loop = *EventLoop::open();
    loop->turn(EventLoop::Clock::now());  // a look at the kernel: the next busy turn skips it
    std::vector<UniqueFd> kept;
    std::size_t heard = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
      int ends[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      kept.emplace_back(ends[0]);
      kept.emplace_back(ends[1]);
      const int fd = ends[0];
      ASSERT_TRUE(loop->watch(fd, EPOLLIN, [&, fd](std::uint32_t) {
        ++heard;
        loop->unwatch(fd);
      }));
      ASSERT_EQ(::write(ends[1], "x", 1), 1);
    }
    std::optional<std::size_t> heardAtDeadline;
    loop->at(EventLoop::Clock::now() + 1ms, [&] { heardAtDeadline = heard; });
    loop->defer([] {});
    std::this_thread::sleep_for(20ms);  // away past the deadline, the answers waiting
    for (int turn = 0; turn < 10 && !heardAtDeadline; ++turn) {
      loop->turn(EventLoop::Clock::now() + 1s);
    }
    ASSERT_TRUE(heardAtDeadline.has_value());
    EXPECT_EQ(*heardAtDeadline, pairs);
  }
}

}  // namespace
