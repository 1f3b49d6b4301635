// A one-line display of the delivery's progress, for a person watching it on a terminal: done and
// total, failed, the rate and the time left, redrawn in place on one screen line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace notifier {

// Deliveries to this many recipients or fewer end too soon for a display to be worth its lines.
inline constexpr std::size_t kProgressMinRecipients = 20;
// At most ten redraws a second: more would cost the terminal more than the reader gains.
inline constexpr std::chrono::milliseconds kProgressRedrawInterval{100};

// Whether a delivery to `total` recipients shows its progress: only when standard error is a
// terminal and there are more than kProgressMinRecipients of them.
bool showsProgress(std::size_t total, bool standardErrorIsTerminal);

// The display's text for `done` of `total` recipients, `failed` of them failed, `elapsed` since
// the first send began: "notifier: 120/1000 done, 3 failed, 400/s, 0:02 left". Rate and time left
// read "--" until a recipient is done and some time has passed. Never fails.
std::string progressText(std::size_t done, std::size_t failed, std::size_t total,
                         std::chrono::steady_clock::duration elapsed);

// The same text, followed by ", paused 0:10" while a pause has `pausedFor` left.
std::string progressText(std::size_t done, std::size_t failed, std::size_t total,
                         std::chrono::steady_clock::duration elapsed,
                         std::chrono::steady_clock::duration pausedFor);

// Once a stop has come: "notifier: 120/1000 done, 3 failed, stopping: 4 under way".
std::string stoppingText(std::size_t done, std::size_t failed, std::size_t total,
                         std::size_t underway);

class ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Write = std::function<void(std::string_view)>;

  // A display of a delivery to `total` recipients that starts now, by `now`. When `enabled` is
  // false it never writes anything; otherwise it writes through `write`, which must put the bytes
  // on the terminal at once. Writes nothing yet.
  ProgressDisplay(std::size_t total, bool enabled, Now now, Write write);
  ~ProgressDisplay() = default;
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Notes that `done` recipients are finished, `failed` of them failed, and redraws the line
  // (carriage return, text, erase to the end of the line) unless it was drawn less than
  // kProgressRedrawInterval ago. Reads the clock once; never prints a line end.
  void update(std::size_t done, std::size_t failed);

  // Notes that no send starts before `until` (WeChat asked for a pause): the line says so, with
  // the time left, until then.
  void pauseUntil(Clock::time_point until) { pausedUntil_ = until; }

  // Notes that a stop has come and `underway` sends are still to end: the line says so in place
  // of the rate and the time left, drawn at once the first time, then as update() draws it.
  void stopping(std::size_t underway);

  // Erases the line (carriage return, erase line) when one is shown, so that whatever is written
  // next starts on an empty screen line; the next update that the redraw interval allows draws
  // it again. Does nothing otherwise.
  void clear();

 private:
  void draw(Clock::time_point now);

  std::size_t total_;
  bool enabled_;
  Now now_;
  Write write_;
  Clock::time_point started_;
  Clock::time_point lastDrawn_;
  bool everDrawn_ = false;
  bool shown_ = false;
  Clock::time_point pausedUntil_{};
  std::optional<std::size_t> stoppingUnderway_;
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
};

}  // namespace notifier
