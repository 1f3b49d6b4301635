// Preloaded into notifier (LD_PRELOAD) to tell what of its journal is on the disk: after each
// fsync or fdatasync of a file whose name ends in ".jsonl" has returned, one line goes to the file
// SYNCED_SHIM_REPORT, "<CLOCK_MONOTONIC in ns> <the file's size>": everything the file held when
// the sync began, and so at least that many of its first bytes, is on the disk from that moment.
// With SYNCED_SHIM_NO_IO_URING, io_uring_queue_init fails as a kernel that refuses io_uring makes
// it fail, so that every sync is one of those calls and shows here.
//
//   g++ -O2 -shared -fPIC -o synced_shim.so tests/e2e/shims/synced_shim.cpp -ldl
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Sync = int (*)(int);

Sync realSync(const char* name) {
  return reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, name));
}

bool isJournal(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  if (length < 6) return false;
  target[length] = '\0';
  return std::strcmp(target + length - 6, ".jsonl") == 0;
}

void report(int fd, off_t size) {
  const char* path = std::getenv("SYNCED_SHIM_REPORT");
  if (path == nullptr || !isJournal(fd)) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char line[96];
  const int length = std::snprintf(line, sizeof line, "%lld %lld\n",
                                   static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                                   static_cast<long long>(size));
  const int out = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) return;
  if (::write(out, line, static_cast<std::size_t>(length)) != length) {
    // The test finds the line missing.
  }
  ::close(out);
}

int synced(int fd, const char* name) {
  static const Sync fsyncReal = realSync("fsync");
  static const Sync fdatasyncReal = realSync("fdatasync");
  struct stat status {};
  const bool sized = ::fstat(fd, &status) == 0;
  const int result = name[1] == 's' ? fsyncReal(fd) : fdatasyncReal(fd);
  const int saved = errno;
  if (result == 0 && sized) report(fd, status.st_size);
  errno = saved;
  return result;
}

}  // namespace

extern "C" {

int fsync(int fd) {
  return synced(fd, "fsync");
}
int fdatasync(int fd) {
  return synced(fd, "fdatasync");
}

struct io_uring;
int io_uring_queue_init(unsigned entries, struct io_uring* ring, unsigned flags) {
  if (std::getenv("SYNCED_SHIM_NO_IO_URING") != nullptr) return -ENOSYS;
  using Init = int (*)(unsigned, struct io_uring*, unsigned);
  static const Init initReal = reinterpret_cast<Init>(::dlsym(RTLD_NEXT, "io_uring_queue_init"));
  return initReal(entries, ring, flags);
}
}
