#include "notifier/base/writable_directory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

TEST(WritableDirectoryTest, ChecksThatADirectoryCanTakeAFile) {
  const TempDir dir;
  const std::string file = dir.write("file", "");
  struct Case {
    std::string directory;
    std::string error;  // empty when the directory is fit
  };
  std::vector<Case> cases = {
      {dir.path(""), ""},
      {dir.path("missing"), dir.path("missing") + " does not exist"},
      {file, file + " is not a directory"},
      {file + "/below", "cannot use directory " + file + "/below: " + std::strerror(ENOTDIR)},
  };
  // No file can be made in /proc, whoever asks (root ignores a directory's permissions).
  if (std::filesystem::is_directory("/proc/self")) {
    cases.push_back({"/proc", "cannot create a file in /proc: "});
  }
  for (const Case& c : cases) {
    const auto checked = notifier::checkWritableDirectory(c.directory);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.directory << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.directory;
      EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
    }
  }
  // The file made to check is gone again.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("")),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
