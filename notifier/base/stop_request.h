// How a caller asks a long wait to end early: a clean stop on a signal must not wait for a status
// check, a name lookup or a delivery to run its course.
#pragma once

#include <functional>

namespace notifier {

struct StopRequest {
  // Whether a stop has been asked for; empty: never. Cheap, and safe to ask often.
  std::function<bool()> requested;
  // Whether the stop is asked for at once (a second signal): what is under way is given up
  // rather than let finish; empty: never.
  std::function<bool()> urgent;
  // Becomes readable once a stop is asked for, and again at each later asking, so that a sleep in
  // poll or epoll ends at once; -1 for none. A wait that outlives the first asking drains it to
  // be woken by the next. Waits that cannot watch it ask `requested` at short intervals instead.
  int wakeFd = -1;

  bool asked() const { return requested && requested(); }
  bool askedAtOnce() const { return urgent && urgent(); }
};

}  // namespace notifier
