/*
 * Raises real signals in the test process and checks what StopSignals makes of them: the first
 * signal is remembered, each one puts a byte in a pipe that a poll loop can watch, and destruction
 * puts back the handlers found at install. Signal dispositions belong to the whole process, so the
 * tests share a fixture that saves them, sets them to the default and restores them afterwards.
 * Install must come before a raise, since the default action of these signals ends the process.
 */
#include "notifier/run/stop_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <optional>

namespace {

using notifier::StopSignals;

// Puts back the dispositions the test process had, whatever a test leaves behind.
class SignalDispositions : public ::testing::Test {
 protected:
  SignalDispositions() {
    for (std::size_t i = 0; i < notifier::kStopSignals.size(); ++i) {
      ::sigaction(notifier::kStopSignals[i], nullptr, &saved_[i]);
      // A test runner started under nohup has SIGHUP ignored, and install leaves ignored signals
      // alone; without this reset the outcome would depend on how the tests were started.
      setHandler(notifier::kStopSignals[i], SIG_DFL);
    }
  }
  ~SignalDispositions() override {
    for (std::size_t i = 0; i < notifier::kStopSignals.size(); ++i) {
      ::sigaction(notifier::kStopSignals[i], &saved_[i], nullptr);
    }
  }

  static void setHandler(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }

  // Takes a signal number and returns its handler. The null new action makes sigaction only
  // report.
  static void (*handlerOf(int signal))(int) {
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    return action.sa_handler;
  }

  // Whether `fd` has a byte to read, asked without waiting.
  static bool readable(int fd) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
  }

 private:
  std::array<struct sigaction, notifier::kStopSignals.size()> saved_{};
};

// The type the standard lets a handler write while the code it interrupts reads it.
volatile std::sig_atomic_t testHandlerCalls = 0;
void testHandler(int) {
  testHandlerCalls = testHandlerCalls + 1;
}

using StopSignalsTest = SignalDispositions;

TEST_F(StopSignalsTest, EachSignalIsNotedAndWakesTheLoop) {
  for (const int signal : notifier::kStopSignals) {
    // Destroyed at the end of each pass, which frees the place for the next install.
    auto signals = StopSignals::install();
    ASSERT_TRUE(signals.has_value()) << signals.error();
    EXPECT_EQ(signals->received(), std::nullopt);
    EXPECT_FALSE(readable(signals->wakeFd()));

    // In a single thread, raise returns only after the handler has run, so the checks need no
    // waiting.
    ASSERT_EQ(std::raise(signal), 0);
    EXPECT_EQ(signals->received(), signal) << notifier::signalName(signal);
    EXPECT_TRUE(readable(signals->wakeFd())) << notifier::signalName(signal);
  }
}

TEST_F(StopSignalsTest, TheFirstSignalIsKeptAndEachWakes) {
  auto signals = StopSignals::install();
  ASSERT_TRUE(signals.has_value()) << signals.error();
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_FALSE(signals->receivedAgain());
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_EQ(signals->received(), SIGINT);
  EXPECT_TRUE(signals->receivedAgain()) << "a second signal, of any of the three";
  // One byte more than the two signals should leave, so a third byte would show in the count.
  char bytes[3] = {};
  EXPECT_EQ(::read(signals->wakeFd(), bytes, sizeof bytes), 2);
  // Drained, the pipe no longer wakes, and the signal is still known.
  EXPECT_FALSE(readable(signals->wakeFd()));
  EXPECT_EQ(signals->received(), SIGINT);
}

TEST_F(StopSignalsTest, RestoresWhatItFoundAndLeavesIgnoredSignalsIgnored) {
  setHandler(SIGTERM, testHandler);
  setHandler(SIGHUP, SIG_IGN);
  {
    // Lives longer than the object it is moved from, so that one's destructor has already run when
    // the handlers are checked.
    std::optional<StopSignals> held;
    {
      auto signals = StopSignals::install();
      ASSERT_TRUE(signals.has_value()) << signals.error();
      // The one that was moved from restores nothing; the one it moved to does.
      held.emplace(std::move(*signals));
    }
    EXPECT_NE(handlerOf(SIGTERM), testHandler);
    EXPECT_NE(handlerOf(SIGINT), SIG_DFL);
    // Ignored when the process came, ignored while it runs (nohup).
    EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
    ASSERT_EQ(std::raise(SIGHUP), 0);
    EXPECT_EQ(held->received(), std::nullopt);
    EXPECT_FALSE(readable(held->wakeFd()));
  }
  EXPECT_EQ(handlerOf(SIGTERM), testHandler);
  EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);
  EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
  testHandlerCalls = 0;
  // Comparing pointers shows the handler is back; raising shows it is also called.
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_EQ(testHandlerCalls, 1);
}

TEST_F(StopSignalsTest, OnlyOneAtATime) {
  {
    auto first = StopSignals::install();
    ASSERT_TRUE(first.has_value()) << first.error();
    const auto second = StopSignals::install();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "cannot handle stop signals: they are handled already");
    // The refused one changed nothing.
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_EQ(first->received(), SIGTERM);
  }
  // The first install ended with its scope, so a new one succeeds and starts with no signal noted,
  // although SIGTERM came before.
  const auto again = StopSignals::install();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->received(), std::nullopt);
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_FALSE(again->receivedAgain()) << "the signals of an earlier install are not counted";
}

TEST(SignalNameTest, NamesTheStopSignals) {
  EXPECT_EQ(notifier::signalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(notifier::signalName(SIGINT), "SIGINT");
  EXPECT_EQ(notifier::signalName(SIGHUP), "SIGHUP");
  // Other signals get their number, such as "signal 10" where SIGUSR1 is 10.
  EXPECT_EQ(notifier::signalName(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

}  // namespace
