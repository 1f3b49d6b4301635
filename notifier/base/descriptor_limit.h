// Open descriptors: a run with many sends at once holds a connection for each, and a connect that
// fails for want of a descriptor reads like a WeChat that cannot be reached.
#pragma once

#include <cstddef>

namespace notifier {

// Sends under way at once, at most: each holds a connection, so a process needs this many
// descriptors and more; the transport is made for as many.
inline constexpr std::size_t kMaxConcurrency = 256;

// What a run holds beside its connections to WeChat: standard streams, the token cache's
// connection, the journal and its lock, the stop signal's pipe, the event loop, libcurl's own
// (its wake-up pair, a second address tried while a connect is slow), and what name lookups
// hold: the one lookup of WeChat's name under way when sends go out at once (net/shared_lookup.h:
// the C library's resolver and its socket), or libcurl's lookup of the one connection being made
// when they go one at a time (a thread and a pair of descriptors). Through a proxy named by a host
// name, libcurl looks that name up for each connection it makes, one lookup a connection being
// made at once, which this count does not cover.
inline constexpr std::size_t kDescriptorsBesideConnections = 34;

// The descriptors a run with up to `concurrency` sends at once needs.
constexpr std::size_t descriptorsNeeded(std::size_t concurrency) {
  return concurrency + kDescriptorsBesideConnections;
}

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard one, and returns the soft
// limit in force afterwards: the one found when it cannot be raised. Never fails, never prints.
std::size_t raiseDescriptorLimit();

}  // namespace notifier
