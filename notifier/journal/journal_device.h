// Where a journal's bytes go once its file is open: the system's write and fsync, or a device
// that stands in for a disk that fills up or a process killed between two bytes, so that what a
// run leaves behind in either case can be replayed and checked.
#pragma once

#include <optional>
#include <string_view>

namespace notifier {

class JournalDevice {
 public:
  virtual ~JournalDevice() = default;
  // Writes all of `bytes` to `fd`; false, errno set, when it could not (some may have gone).
  virtual bool write(int fd, std::string_view bytes) = 0;
  // Puts what was written to `fd` on the disk, and returns once it is there; false, errno set,
  // when it could not.
  virtual bool sync(int fd) = 0;

  // Starts putting what was written to `fd` on the disk and returns at once, so that a slow disk
  // does not hold up the caller's other work; syncEnded tells when it is there. False when this
  // device cannot sync without waiting: the caller then calls sync. At most one sync started
  // this way is under way on a device at a time: the caller waits for its end before another.
  virtual bool startSync(int fd) {
    static_cast<void>(fd);
    return false;
  }
  // Whether the sync that startSync started has ended: nullopt while it goes on; true when the
  // bytes are on the disk; false, errno set, when they could not be put there. With `wait`,
  // returns only once it has ended.
  virtual std::optional<bool> syncEnded(bool wait) {
    static_cast<void>(wait);
    return true;
  }
};

// write(2), retried for what the kernel did not take; fsync(2) for a sync waited for, and the
// kernel's asynchronous fsync (io_uring) for a sync started, where the kernel offers it.
JournalDevice& systemJournalDevice();

}  // namespace notifier
