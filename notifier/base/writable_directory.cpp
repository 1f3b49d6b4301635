#include "notifier/base/writable_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "notifier/base/failure.h"

namespace notifier {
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
  // Asked of the kernel rather than tried: nothing is made, so that a check leaves nothing behind
  // (a read-only file system and a lack of permission both answer here).
  if (::access(directory.c_str(), W_OK | X_OK) != 0)
    return std::unexpected(pathFailureText("cannot create a file in", directory, errno));
  return {};
}

std::optional<std::string> nonRegularFileKind(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return std::nullopt;
  if (S_ISDIR(status.st_mode)) return "a directory";
  if (S_ISCHR(status.st_mode)) return "a character device";
  if (S_ISBLK(status.st_mode)) return "a block device";
  if (S_ISFIFO(status.st_mode)) return "a FIFO";
  if (S_ISSOCK(status.st_mode)) return "a socket";
  return "no regular file";
}

}  // namespace notifier
