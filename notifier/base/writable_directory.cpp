#include "notifier/base/writable_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "notifier/base/failure.h"
#include "notifier/base/unique_fd.h"

namespace notifier {
namespace {

// The name of the file made to check; the X's become mkstemp's unique letters.
constexpr std::string_view kProbeName = ".notifier-check-XXXXXX";

}  // namespace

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
