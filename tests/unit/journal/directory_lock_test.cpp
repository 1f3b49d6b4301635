/*
 * Takes, probes and releases the lock on a journal directory, which is a file named notifier.lock
 * inside it. acquire() gives either a lock that holds until its object is destroyed or a fault,
 * whose kind tells a directory in use (kHeld) from one that cannot be locked (kError). probe()
 * only asks, on a directory already opened, and checkJournalDirectorySetting() judges a path
 * without locking it. Several tests also look at the disk afterwards, since a refusal must not
 * leave files behind.
 */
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
  // Declared outside the block so that the lock outlives `acquired`. When the block ends, the
  // moved-from object is destroyed, and that must not release the lock.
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

  // Destroying the owner is what frees the directory; the lock file itself may stay.
  first.reset();
  const auto third = DirectoryLock::acquire(dir.path(""));
  EXPECT_TRUE(third.has_value());

  struct stat status {};
  ASSERT_EQ(::stat(dir.path("notifier.lock").c_str(), &status), 0);
  // Only extra permission bits fail the check. The umask may have taken some away, so the mode
  // need not equal kLockFileMode exactly.
  EXPECT_EQ(status.st_mode & 07777 & ~notifier::kLockFileMode, 0u);
}

// All three faults must be kError: kHeld would tell the caller that another run is at work, when
// in fact no lock could be tried. The directory may be missing, or notifier.lock in it may be a
// symbolic link or a FIFO.
TEST(DirectoryLockTest, ALockFileThatCannotBeTakenIsAnErrorNotAHolder) {
  const TempDir dir;
  const std::string missing = dir.path("missing");
  const std::string linked = dir.path("linked");
  const std::string fifo = dir.path("fifo");
  std::filesystem::create_directory(linked);
  // Planted by someone who may write the directory: a run as root would make the file it names.
  std::filesystem::create_symlink(dir.path("made-through-the-link"), linked + "/notifier.lock");
  std::filesystem::create_directory(fifo);
  ASSERT_EQ(::mkfifo((fifo + "/notifier.lock").c_str(), 0600), 0);
  struct Case {
    std::string directory;
    std::string error;
  };
  const Case cases[] = {
      {missing, missing + " does not exist"},
      {linked, "cannot lock " + linked + "/notifier.lock: a symbolic link, which is not followed"},
      {fifo, "cannot lock " + fifo + "/notifier.lock: not a regular file"},
  };
  for (const Case& c : cases) {
    const auto lock = DirectoryLock::acquire(c.directory);
    ASSERT_FALSE(lock.has_value()) << c.directory;
    EXPECT_EQ(lock.error().kind, LockFault::kError) << c.directory;
    EXPECT_EQ(lock.error().text, c.error);
  }
  // The link's target did not exist before, so finding it now would mean that acquire() had
  // followed the link and created it.
  EXPECT_FALSE(std::filesystem::exists(dir.path("made-through-the-link")));
}

TEST(DirectoryLockTest, ADirectoryOthersMayWriteIsRefusedBeforeAnyFileIsMade) {
  const TempDir dir;
  // Opens the directory to every user. The refusal has to come before the lock file is created,
  // which the last check confirms.
  ASSERT_EQ(::chmod(dir.path("").c_str(), 0777), 0);
  const auto lock = DirectoryLock::acquire(dir.path(""));
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, LockFault::kError);
  EXPECT_TRUE(lock.error().text.starts_with(dir.path("") + ": users other than its owner may"))
      << lock.error().text;
  EXPECT_FALSE(std::filesystem::exists(dir.path("notifier.lock")));
}

TEST(DirectoryLockTest, JudgesTheSettingAsARunDoes) {
  const TempDir dir;
  const std::string open = dir.path("open");
  // Created first and opened up by chmod afterwards, because the umask would cut the mode given at
  // creation but does not affect chmod.
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0777);
  struct Case {
    std::string directory;
    std::string error;  // empty when the directory is fit
  };
  const Case cases[] = {
      {dir.path(""), ""},
      {dir.path("missing"), "NOTIFIER_JOURNAL_DIR must be a writable directory: " +
                                dir.path("missing") + " does not exist"},
      {open,
       "NOTIFIER_JOURNAL_DIR must be a directory of the user the run runs as that no other "
       "user may write: " +
           open + ": users other than its owner may write it (mode 0777"},
  };
  for (const Case& c : cases) {
    const auto checked = notifier::checkJournalDirectorySetting(c.directory);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.directory << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.directory;
      // Compares only the beginning: the expected text for the open directory breaks off after
      // "(mode 0777", and whatever follows is left free.
      EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
    }
  }
  // Counts the entries of the directory; a default-constructed iterator is the end. Judging the
  // setting must leave no file there.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(open),
                          std::filesystem::directory_iterator()),
            0);
}

TEST(DirectoryLockTest, AProbeSaysWhetherARunHoldsTheLockAndMakesNothing) {
  const TempDir dir;
  const auto directory = notifier::JournalDirectory::open(dir.path(""));
  ASSERT_TRUE(directory.has_value()) << directory.error();
  // No lock file yet: free, and still none after the probe.
  EXPECT_TRUE(DirectoryLock::probe(*directory).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path("notifier.lock")));
  {
    // Holds the lock only to the end of this block, so the first probe inside meets a holder and
    // the one after it does not.
    const auto held = DirectoryLock::acquire(dir.path(""));
    ASSERT_TRUE(held.has_value()) << held.error().text;
    const auto probed = DirectoryLock::probe(*directory);
    ASSERT_FALSE(probed.has_value());
    EXPECT_EQ(probed.error().kind, LockFault::kHeld);
  }
  // The run has gone; the probe neither takes the lock nor leaves it taken.
  EXPECT_TRUE(DirectoryLock::probe(*directory).has_value());
  // Would be refused if the probe before it had kept the lock.
  EXPECT_TRUE(DirectoryLock::acquire(dir.path("")).has_value());
}

}  // namespace
