/*
 * Builds the progress line as plain text and redraws it in place through a write callback. The
 * text functions depend only on their arguments, while the display holds the latest counts, the
 * pause end and the stop state, and reads time through its injected clock. Updates are throttled,
 * but the first stop notice draws at once, and a clear blanks the line until the next draw.
 */
#include "notifier/run/progress.h"

#include <cstdio>
#include <utility>

namespace notifier {
namespace {

// Carriage return back to the start of the line; then, after the text, erase what an earlier,
// longer text left on the rest of the line.
constexpr std::string_view kLineStart = "\r";
constexpr std::string_view kEraseToLineEnd = "\x1b[K";

// Hours appear only when there are any: 125 gives "2:05", 3725 gives "1:02:05".
std::string clockText(long long seconds) {
  char text[32];
  const long long hours = seconds / 3600;
  const long long minutes = seconds / 60 % 60;
  const long long rest = seconds % 60;
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, rest);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", minutes, rest);
  }
  return text;
}

}  // namespace

bool showsProgress(std::size_t total, bool standardErrorIsTerminal) {
  return standardErrorIsTerminal && total > kProgressMinRecipients;
}

std::string progressText(std::size_t done, std::size_t failed, std::size_t total,
                         std::chrono::steady_clock::duration elapsed) {
  std::string text = "notifier: " + std::to_string(done) + "/" + std::to_string(total) + " done, " +
                     std::to_string(failed) + " failed, ";
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Either zero would lead to a division by zero below, in the rate or in the time left.
  if (done == 0 || seconds <= 0) return text + "--/s, -- left";
  const double rate = static_cast<double>(done) / seconds;
  // The counts are unsigned, so a `done` above `total` would wrap to a huge remainder without this
  // check.
  const double left = static_cast<double>(total > done ? total - done : 0) / rate;
  // Rounded to nearest: 50 of 200 done in 4 s is 12.5 a second, shown as "13/s", while the time
  // left uses the unrounded rate: 150 / 12.5 gives "0:12".
  text += std::to_string(static_cast<long long>(rate + 0.5)) + "/s, ";
  // Rounded up: "0:00 left" only once nothing is left.
  text += clockText(static_cast<long long>(left + 0.999)) + " left";
  return text;
}

std::string progressText(std::size_t done, std::size_t failed, std::size_t total,
                         std::chrono::steady_clock::duration elapsed,
                         std::chrono::steady_clock::duration pausedFor) {
  std::string text = progressText(done, failed, total, elapsed);
  if (pausedFor > std::chrono::steady_clock::duration::zero()) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(pausedFor).count();
    text += ", paused " + clockText(seconds);
  }
  return text;
}

std::string stoppingText(std::size_t done, std::size_t failed, std::size_t total,
                         std::size_t underway) {
  return "notifier: " + std::to_string(done) + "/" + std::to_string(total) + " done, " +
         std::to_string(failed) + " failed, stopping: " + std::to_string(underway) + " under way";
}

ProgressDisplay::ProgressDisplay(std::size_t total, bool enabled, Now now, Write write)
    : total_(total), enabled_(enabled), now_(std::move(now)), write_(std::move(write)) {
  if (enabled_) started_ = now_();
}

void ProgressDisplay::update(std::size_t done, std::size_t failed) {
  if (!enabled_) return;
  // Stored before the interval check, so that a skipped redraw loses no counts: the next draw
  // shows them.
  done_ = done;
  failed_ = failed;
  const Clock::time_point now = now_();
  if (everDrawn_ && now - lastDrawn_ < kProgressRedrawInterval) return;
  draw(now);
}

void ProgressDisplay::stopping(std::size_t underway) {
  if (!enabled_) return;
  // Taken before the assignment below, which makes every later call only store its number.
  const bool first = !stoppingUnderway_;
  stoppingUnderway_ = underway;
  if (first) draw(now_());
}

void ProgressDisplay::draw(Clock::time_point now) {
  std::string line(kLineStart);
  // A stop takes precedence over a pause. With no pause set, or one that has passed, the
  // difference is not positive and adds no text.
  line += stoppingUnderway_
              ? stoppingText(done_, failed_, total_, *stoppingUnderway_)
              : progressText(done_, failed_, total_, now - started_, pausedUntil_ - now);
  line += kEraseToLineEnd;
  write_(line);
  lastDrawn_ = now;
  everDrawn_ = true;
  shown_ = true;
}

void ProgressDisplay::clear() {
  if (!shown_) return;
  std::string line(kLineStart);
  line += kEraseToLineEnd;
  write_(line);
  // `lastDrawn_` stays as it was, so clearing does not let update() redraw any sooner.
  shown_ = false;
}

}  // namespace notifier
