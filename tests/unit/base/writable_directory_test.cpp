/*
 * Puts checkWritableDirectory to a usable directory, a missing path, a plain file, a path below
 * that file and, unless run as root, a directory without write permission. It then counts the
 * entries of the temporary directory to see that the check left nothing behind.
 */
#include "notifier/base/writable_directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

TEST(WritableDirectoryTest, ChecksThatADirectoryCanTakeAFile) {
  const TempDir dir;
  // The closing count includes this entry: 1 for root, 2 with `closed` otherwise.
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
  // Root may make a file in a directory whatever its permissions; anybody else may not here.
  if (::geteuid() != 0) {
    const std::string closed = dir.path("closed");
    std::filesystem::create_directory(closed);
    // Reading and entering stay allowed, so what fails is making the file.
    std::filesystem::permissions(
        closed, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    cases.push_back({closed, "cannot create a file in " + closed + ": " + std::strerror(EACCES)});
  }
  for (const Case& c : cases) {
    const auto checked = notifier::checkWritableDirectory(c.directory);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.directory << ": " << checked.error();
    } else {
      // Ends the test if the check passed, since the next line reads an error.
      ASSERT_FALSE(checked.has_value()) << c.directory;
      EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
    }
  }
  // Nothing was made to check.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("")),
                          std::filesystem::directory_iterator()),
            ::geteuid() != 0 ? 2 : 1);
}

}  // namespace
