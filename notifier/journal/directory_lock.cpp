#include "notifier/journal/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "notifier/base/writable_directory.h"

namespace notifier {
std::expected<DirectoryLock, LockFailure> DirectoryLock::acquire(const std::string& directory) {
  std::expected<JournalDirectory, std::string> opened = JournalDirectory::open(directory);
  if (!opened) return failure(LockFault::kError, std::move(opened.error()));
  const std::string path = opened->pathOf(kLockFileName);
  std::expected<UniqueFd, std::string> file =
      opened->openFile(std::string(kLockFileName), O_RDWR | O_CREAT, kLockFileMode);
  if (!file) return failure(LockFault::kError, pathFailureText("cannot lock", path, file.error()));
  UniqueFd fd = std::move(*file);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      std::string text = "journal directory ";
      text.append(directory).append(" is in use by another run");
      return failure(LockFault::kHeld, std::move(text));
    }
    return failure(LockFault::kError, pathFailureText("cannot lock", path, errno));
  }
  return DirectoryLock(std::move(*opened), std::move(fd));
}

std::expected<void, LockFailure> DirectoryLock::probe(const JournalDirectory& directory) {
  const std::string name(kLockFileName);
  if (!directory.contains(name)) return {};
  const std::string path = directory.pathOf(kLockFileName);
  std::expected<UniqueFd, std::string> file = directory.openFile(name, O_RDWR);
  if (!file) return failure(LockFault::kError, pathFailureText("cannot lock", path, file.error()));
  // Shared, so that two checks at once do not see each other as a run.
  while (::flock(file->get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return failure(LockFault::kHeld,
                     "journal directory " + directory.path() + " is in use by another run");
    }
    return failure(LockFault::kError, pathFailureText("cannot lock", path, errno));
  }
  return {};
}

std::expected<void, std::string> checkJournalDirectorySetting(const std::string& directory) {
  if (const auto usable = checkWritableDirectory(directory); !usable) {
    return std::unexpected("NOTIFIER_JOURNAL_DIR must be a writable directory: " + usable.error());
  }
  // Another user who may write there could plant a link where the run makes its files, or block
  // every run; a run as another user than its owner would leave files the owner cannot open.
  if (const auto fit = JournalDirectory::open(directory); !fit) {
    return std::unexpected(
        "NOTIFIER_JOURNAL_DIR must be a directory of the user the run runs as that no other user "
        "may write: " +
        fit.error());
  }
  return {};
}

}  // namespace notifier
