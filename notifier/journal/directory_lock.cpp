#include "notifier/journal/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace notifier {
namespace {

// The name of the file checkWritableDirectory makes; the X's become mkstemp's unique letters.
constexpr std::string_view kProbeName = ".notifier-check-XXXXXX";

}  // namespace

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

std::expected<void, std::string> checkWritableDirectory(const std::string& directory) {
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      std::string text = directory;
      text.append(" does not exist");
      return std::unexpected(std::move(text));
    }
    return std::unexpected(pathFailureText("cannot use directory", directory, errno));
  }
  if (!S_ISDIR(status.st_mode)) {
    std::string text = directory;
    text.append(" is not a directory");
    return std::unexpected(std::move(text));
  }
  std::string probe = (std::filesystem::path(directory) / kProbeName).string();
  const UniqueFd fd(::mkostemp(probe.data(), O_CLOEXEC));
  if (!fd.valid())
    return std::unexpected(pathFailureText("cannot create a file in", directory, errno));
  ::unlink(probe.c_str());
  return {};
}

}  // namespace notifier
