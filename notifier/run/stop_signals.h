// A clean stop: SIGTERM (systemd stopping the service, kill), SIGINT (Ctrl-C) and SIGHUP (the
// terminal gone) are noted instead of ending the process at once, and the run's event loop is
// woken, so that the run stops starting recipients, lets the posts under way finish and writes
// its journal's end. A second signal asks for the stop at once: the posts under way are given up.
#pragma once

#include <signal.h>

#include <array>
#include <expected>
#include <optional>
#include <string>

#include "notifier/base/unique_fd.h"

namespace notifier {

// What stops a run cleanly: the signals below, or whatever stands in for them.
class StopSource {
 public:
  virtual ~StopSource() = default;
  // Readable once a stop has come, for an event loop's poll set; -1 for none, and then a wait
  // asks received() at short intervals.
  virtual int wakeFd() const = 0;
  // The signal that asked for the stop; nullopt until one does.
  virtual std::optional<int> received() const = 0;
  // Whether a second stop signal has come: what is under way is to end at once.
  virtual bool receivedAgain() const = 0;
};

// The signals that stop a run cleanly.
inline constexpr std::array<int, 3> kStopSignals = {SIGTERM, SIGINT, SIGHUP};

class StopSignals final : public StopSource {
 public:
  // Installs the handlers (sigaction, SA_RESTART) and makes the wake pipe, both ends non-blocking
  // and closed across exec. A signal whose disposition is SIG_IGN is left ignored, as the one who
  // started the process wanted (nohup ignores SIGHUP; a shell ignores SIGINT for a job in the
  // background). Fails, naming the cause, when one is installed already, or when the pipe or a
  // handler cannot be made; nothing is then changed.
  static std::expected<StopSignals, std::string> install();

  // Takes over the handlers; `other` then holds nothing and restores nothing.
  StopSignals(StopSignals&& other) noexcept;
  StopSignals& operator=(StopSignals&&) = delete;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Restores the dispositions found at install, then closes the pipe.
  ~StopSignals() override;

  // The pipe's read end: readable once a signal has come, one byte per signal. For an event
  // loop's poll set; the loop may drain it, received() keeps the signal.
  int wakeFd() const override { return readEnd_.get(); }

  // The first of kStopSignals that came since install; nullopt until one does.
  std::optional<int> received() const override;
  // Whether two or more of kStopSignals (the same or not) came since install.
  bool receivedAgain() const override;

 private:
  StopSignals(UniqueFd readEnd, UniqueFd writeEnd)
      : readEnd_(std::move(readEnd)), writeEnd_(std::move(writeEnd)) {}

  UniqueFd readEnd_;
  UniqueFd writeEnd_;
  std::array<struct sigaction, kStopSignals.size()> previous_{};  // as kStopSignals lists them
  bool owner_ = false;
};

// "SIGTERM", "SIGINT", "SIGHUP"; "signal N" for any other.
std::string signalName(int signal);

}  // namespace notifier
