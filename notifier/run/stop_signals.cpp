#include "notifier/run/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

namespace notifier {
namespace {

// What the handler touches: only these, and write(2) and errno, all safe in a signal handler. Lock
// free atomics, so that other threads (the resolver's, say) read the signal safely too.
std::atomic<int> receivedSignal{0};
std::atomic<int> receivedCount{0};
std::atomic<int> wakeWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may touch only these");
// Whether a StopSignals holds the handlers; only ever touched outside them.
bool installed = false;

void noteStopSignal(int signal) {
  const int savedErrno = errno;
  // The first signal is the one reported; the three block each other while this runs (sa_mask).
  int none = 0;
  receivedSignal.compare_exchange_strong(none, signal);
  receivedCount.fetch_add(1);
  const char byte = 1;
  // A full pipe already wakes the loop; nothing else can fail that the handler could mend.
  if (::write(wakeWriteFd.load(), &byte, 1) < 0) {
  }
  errno = savedErrno;
}

std::string failureText(std::string_view what, int error) {
  std::string text = "cannot handle stop signals: ";
  text.append(what).append(": ").append(std::strerror(error));
  return text;
}

}  // namespace

std::expected<StopSignals, std::string> StopSignals::install() {
  if (installed) {
    return std::unexpected(std::string("cannot handle stop signals: they are handled already"));
  }
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    return std::unexpected(failureText("cannot make the wake pipe", errno));
  }
  StopSignals signals{UniqueFd(ends[0]), UniqueFd(ends[1])};

  struct sigaction handler {};
  handler.sa_handler = noteStopSignal;
  handler.sa_flags = SA_RESTART;
  sigemptyset(&handler.sa_mask);
  for (const int signal : kStopSignals) sigaddset(&handler.sa_mask, signal);

  receivedSignal.store(0);
  receivedCount.store(0);
  wakeWriteFd.store(signals.writeEnd_.get());
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    struct sigaction& previous = signals.previous_[i];
    bool done = ::sigaction(kStopSignals[i], nullptr, &previous) == 0;
    if (done && previous.sa_handler != SIG_IGN) {
      done = ::sigaction(kStopSignals[i], &handler, nullptr) == 0;
    }
    if (!done) {
      const int error = errno;
      for (std::size_t j = 0; j < i; ++j)
        ::sigaction(kStopSignals[j], &signals.previous_[j], nullptr);
      wakeWriteFd.store(-1);
      return std::unexpected(failureText(signalName(kStopSignals[i]), error));
    }
  }
  signals.owner_ = true;
  installed = true;
  return signals;
}

StopSignals::StopSignals(StopSignals&& other) noexcept
    : readEnd_(std::move(other.readEnd_)),
      writeEnd_(std::move(other.writeEnd_)),
      previous_(other.previous_),
      owner_(std::exchange(other.owner_, false)) {}

StopSignals::~StopSignals() {
  if (!owner_) return;
  // The handlers go before the pipe does, so that none writes to a closed descriptor, or to one
  // that a later open was given.
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    ::sigaction(kStopSignals[i], &previous_[i], nullptr);
  }
  wakeWriteFd.store(-1);
  installed = false;
}

std::optional<int> StopSignals::received() const {
  const int signal = receivedSignal.load();
  if (!owner_ || signal == 0) return std::nullopt;
  return signal;
}

bool StopSignals::receivedAgain() const {
  return owner_ && receivedCount.load() >= 2;
}

std::string signalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default: {
      std::string name = "signal ";
      name.append(std::to_string(signal));
      return name;
    }
  }
}

}  // namespace notifier
