// Preloaded into notifier (LD_PRELOAD) to measure what its one loop's turns cost, and what a
// journal sync adds to them: a turn is the time from one epoll_wait's return to the next call, the
// work the loop does between two waits, during which no send in flight is served. With
// TURN_SHIM_SYNC_DELAY_MS, every fsync and fdatasync first sleeps that long, as a slow disk's
// would. At the process's end, one line of figures goes to the file TURN_SHIM_REPORT.
//
//   g++ -O2 -shared -fPIC -o turn_shim.so bench/turn_shim.cpp -ldl
#include <dlfcn.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  long turns = 0;
  long syncs = 0;
  double longestTurnMs = 0;
  double longestTurnWithSyncMs = 0;
  double longestTurnWithoutSyncMs = 0;
  double longestSyncMs = 0;
  double syncTotalMs = 0;
};

Figures figures;
Clock::time_point lastReturn{};
bool syncedThisTurn = false;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int timedSync(int fd, const char* name) {
  using Sync = int (*)(int);
  static const Sync fsyncReal = real<Sync>("fsync");
  static const Sync fdatasyncReal = real<Sync>("fdatasync");
  const auto started = Clock::now();
  if (const char* delay = std::getenv("TURN_SHIM_SYNC_DELAY_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(delay)));
  }
  const int result = name[1] == 's' ? fsyncReal(fd) : fdatasyncReal(fd);
  const double ms = msSince(started);
  ++figures.syncs;
  figures.syncTotalMs += ms;
  figures.longestSyncMs = std::max(figures.longestSyncMs, ms);
  syncedThisTurn = true;
  return result;
}

struct Reporter {
  ~Reporter() {
    const char* path = std::getenv("TURN_SHIM_REPORT");
    if (path == nullptr) return;
    if (FILE* out = std::fopen(path, "w")) {
      std::fprintf(out,
                   "turns %ld longest_turn_ms %.2f longest_turn_with_sync_ms %.2f "
                   "longest_turn_without_sync_ms %.2f syncs %ld longest_sync_ms %.2f "
                   "sync_total_ms %.1f\n",
                   figures.turns, figures.longestTurnMs, figures.longestTurnWithSyncMs,
                   figures.longestTurnWithoutSyncMs, figures.syncs, figures.longestSyncMs,
                   figures.syncTotalMs);
      std::fclose(out);
    }
  }
} reporter;

}  // namespace

extern "C" int epoll_wait(int epfd, epoll_event* events, int maxevents, int timeout) {
  using Wait = int (*)(int, epoll_event*, int, int);
  static const Wait waitReal = real<Wait>("epoll_wait");
  if (lastReturn != Clock::time_point{}) {
    const double turn = msSince(lastReturn);
    ++figures.turns;
    figures.longestTurnMs = std::max(figures.longestTurnMs, turn);
    double& longest =
        syncedThisTurn ? figures.longestTurnWithSyncMs : figures.longestTurnWithoutSyncMs;
    longest = std::max(longest, turn);
  }
  syncedThisTurn = false;
  const int count = waitReal(epfd, events, maxevents, timeout);
  lastReturn = Clock::now();
  return count;
}

extern "C" int fsync(int fd) {
  return timedSync(fd, "fsync");
}

extern "C" int fdatasync(int fd) {
  return timedSync(fd, "fdatasync");
}
