#include "notifier/journal/directory_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "temp_dir.h"

namespace {

using notifier::DirectoryLock;
using notifier::LockFault;

TEST(DirectoryLockTest, OneHolderAtATimeUntilItGoes) {
  const TempDir dir;
  std::optional<DirectoryLock> first;
  {
    auto acquired = DirectoryLock::acquire(dir.path(""));
    ASSERT_TRUE(acquired.has_value()) << acquired.error().text;
    // A moved lock is still held: the new owner keeps it.
    first.emplace(std::move(*acquired));
  }
  // flock belongs to the open file, so a second open in this same process is refused like
  // another process would be.
  const auto second = DirectoryLock::acquire(dir.path(""));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, LockFault::kHeld);
  EXPECT_EQ(second.error().text, "journal directory " + dir.path("") + " is in use by another run");

  first.reset();
  const auto third = DirectoryLock::acquire(dir.path(""));
  EXPECT_TRUE(third.has_value());

  struct stat status {};
  ASSERT_EQ(::stat(dir.path("notifier.lock").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777 & ~notifier::kLockFileMode, 0u);
}

TEST(DirectoryLockTest, ALockFileThatCannotBeMadeIsAnErrorNotAHolder) {
  const TempDir dir;
  const std::string missing = dir.path("missing");
  const auto lock = DirectoryLock::acquire(missing);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, LockFault::kError);
  EXPECT_EQ(lock.error().text,
            "cannot lock " + missing + "/notifier.lock: " + std::strerror(ENOENT));
}

TEST(DirectoryLockTest, ChecksThatADirectoryCanHoldJournals) {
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
