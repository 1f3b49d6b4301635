// The system's journal device. A sync started goes to the kernel's asynchronous fsync through an
// io_uring ring of the process's own, so that the one thread that serves every send in flight
// never waits for the disk; the ring is made at the first sync started. Where the kernel has no
// io_uring or refuses it (an old kernel, a seccomp filter, io_uring_disabled), every sync is
// the plain fsync(2), waited for.
#include <liburing.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "notifier/base/file_io.h"
#include "notifier/journal/journal_device.h"

namespace notifier {
namespace {

// One sync under way at most, and nothing else, on this ring.
constexpr unsigned kRingEntries = 2;

class SyncRing {
 public:
  SyncRing() { ready_ = ::io_uring_queue_init(kRingEntries, &ring_, 0) == 0; }
  ~SyncRing() {
    if (!ready_) return;
    // The kernel lets a sync under way end before the ring goes.
    ::io_uring_queue_exit(&ring_);
  }
  SyncRing(const SyncRing&) = delete;
  SyncRing& operator=(const SyncRing&) = delete;

  bool start(int fd) {
    if (!ready_ || underWay_) return false;
    io_uring_sqe* entry = ::io_uring_get_sqe(&ring_);
    if (entry == nullptr) return false;
    ::io_uring_prep_fsync(entry, fd, 0);
    if (::io_uring_submit(&ring_) != 1) {
      // The entry may still reach the kernel with a later call, and its end would then pass for
      // a later sync's: the ring serves no more syncs, which are waited for from now on.
      ready_ = false;
      return false;
    }
    underWay_ = true;
    return true;
  }

  std::optional<bool> ended(bool wait) {
    if (!underWay_) return true;
    io_uring_cqe* completion = nullptr;
    int got = 0;
    do {
      got = wait ? ::io_uring_wait_cqe(&ring_, &completion)
                 : ::io_uring_peek_cqe(&ring_, &completion);
    } while (got == -EINTR);
    if (got == -EAGAIN && !wait) return std::nullopt;
    underWay_ = false;
    if (got < 0) {
      errno = -got;
      return false;
    }
    const int result = completion->res;
    ::io_uring_cqe_seen(&ring_, completion);
    if (result < 0) {
      errno = -result;
      return false;
    }
    return true;
  }

 private:
  io_uring ring_{};
  bool ready_ = false;
  bool underWay_ = false;
};

class SystemJournalDevice final : public JournalDevice {
 public:
  bool write(int fd, std::string_view bytes) override { return writeAll(fd, bytes); }
  bool sync(int fd) override { return ::fsync(fd) == 0; }
  bool startSync(int fd) override {
    if (!ring_) ring_.emplace();
    return ring_->start(fd);
  }
  std::optional<bool> syncEnded(bool wait) override {
    return ring_ ? ring_->ended(wait) : std::optional<bool>(true);
  }

 private:
  std::optional<SyncRing> ring_;
};

}  // namespace

JournalDevice& systemJournalDevice() {
  static SystemJournalDevice device;
  return device;
}

}  // namespace notifier
