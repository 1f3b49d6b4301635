// Where a journal's bytes go once its file is open: the system's write and fsync, or a device
// that stands in for a disk that fills up or a process killed between two bytes, so that what a
// run leaves behind in either case can be replayed and checked.
#pragma once

#include <string_view>

namespace notifier {

class JournalDevice {
 public:
  virtual ~JournalDevice() = default;
  // Writes all of `bytes` to `fd`; false, errno set, when it could not (some may have gone).
  virtual bool write(int fd, std::string_view bytes) = 0;
  // Puts what was written to `fd` on the disk; false, errno set, when it could not.
  virtual bool sync(int fd) = 0;
};

// write(2), retried for what the kernel did not take, and fsync(2).
JournalDevice& systemJournalDevice();

}  // namespace notifier
