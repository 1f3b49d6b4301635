#include "notifier/journal/journal_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using notifier::JournalDirectory;

// Users no system names, so that the texts do not depend on the machine's users (but root's).
constexpr uid_t kRoot = 0;
constexpr uid_t kRunner = 61000;
constexpr uid_t kOther = 61001;

TEST(JournalDirectoryTest, OnlyTheRunnersOwnThatNobodyElseMayWriteStickyOrNot) {
  struct Case {
    mode_t mode;
    uid_t owner;
    bool fit;
  };
  const Case cases[] = {
      {0700, kRunner, true},
      {0755, kRunner, true},
      {0500, kRunner, true},
      {01755, kRunner, true},
      // Another owner, root too: files made there would not be its owner's.
      {0755, kRoot, false},
      {0700, kOther, false},
      // Group or others may write: anyone of them could plant the lock or a journal's name.
      {0777, kRunner, false},
      {0775, kRunner, false},
      {0757, kRunner, false},
      // Sticky changes nothing: a planted lock file still blocks every run.
      {01777, kRunner, false},
      {01770, kRunner, false},
      {01777, kRoot, false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> refusal =
        notifier::journalDirectoryRefusal(S_IFDIR | c.mode, c.owner, c.owner, kRunner);
    EXPECT_EQ(!refusal.has_value(), c.fit) << std::oct << c.mode << std::dec << " owned by "
                                           << c.owner << ": " << refusal.value_or("fit");
  }
}

TEST(JournalDirectoryTest, ARefusalNamesTheModeTheOwnerAndTheMend) {
  EXPECT_EQ(notifier::journalDirectoryRefusal(S_IFDIR | 01777, kRunner, kRunner, kRunner),
            "users other than its owner may write it (mode 1777, owner uid 61000), sticky or not, "
            "and could block every run; make it writable by its owner alone (chmod go-w)");
  // Root by hand in the service's directory: the command that runs as its owner instead.
  EXPECT_EQ(notifier::journalDirectoryRefusal(S_IFDIR | 0700, kOther, kOther + 1, kRoot),
            "it belongs to uid 61001, and this runs as uid 0 (root), whose files there its "
            "owner's runs could not open; run as its owner, with the same settings and "
            "arguments: setpriv --reuid=61001 --regid=61002 --clear-groups notifier");
}

TEST(JournalDirectoryTest, AFileIsTheRunsOwnWhenTheRunnerRootOrTheDirectorysOwnerMadeIt) {
  struct Case {
    uid_t fileOwner;
    uid_t directoryOwner;
    bool trusted;
  };
  const Case cases[] = {
      {kRunner, kRoot, true}, {kRoot, kRunner, true},   {kOther, kOther, true},
      {kOther, kRoot, false}, {kOther, kRunner, false}, {kRunner + 1, kRunner, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notifier::isTrustedFileOwner(c.fileOwner, c.directoryOwner, kRunner), c.trusted)
        << c.fileOwner << " in a directory of " << c.directoryOwner;
  }
}

TEST(JournalDirectoryTest, OpensAndListsOnlyRegularFilesOfTheRunsOwnersNeverThroughALink) {
  const TempDir dir;
  dir.write("journal", "kept\n");
  const std::string elsewhere = dir.write("elsewhere", "not a journal\n");
  std::filesystem::create_directory(dir.path("sub"));
  std::filesystem::create_symlink(elsewhere, dir.path("linked"));
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  const std::string foreign = dir.write("foreign", "another user's\n");
  // Root may give a file away; any other runner sees another user's file by itself.
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(::chown(foreign.c_str(), kOther, kOther), 0);
  }

  const std::expected<JournalDirectory, std::string> directory =
      JournalDirectory::open(dir.path(""));
  ASSERT_TRUE(directory.has_value()) << directory.error();
  std::vector<std::string> names = directory->regularFileNames().value();
  std::ranges::sort(names);
  std::vector<std::string> expected = {"elsewhere", "journal"};
  if (!asRoot) expected.push_back("foreign");
  std::ranges::sort(expected);
  EXPECT_EQ(names, expected);

  EXPECT_TRUE(directory->openFile("journal", O_RDONLY).has_value());
  EXPECT_EQ(directory->openFile("linked", O_RDONLY).error(),
            "a symbolic link, which is not followed");
  EXPECT_EQ(directory->openFile("fifo", O_RDONLY | O_NONBLOCK).error(), "not a regular file");
  EXPECT_EQ(directory->openFile("sub", O_RDONLY).error(), "not a regular file");
  if (asRoot) {
    EXPECT_EQ(directory->openFile("foreign", O_RDONLY).error(),
              "owned by uid 61001, not by this user, root or the directory's owner");
  }
  EXPECT_EQ(directory->pathOf("journal"), dir.path("journal"));
}

TEST(JournalDirectoryTest, OpeningSaysWhyAPathIsNoDirectoryForJournals) {
  const TempDir dir;
  const std::string file = dir.write("file", "");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir.path("missing"), dir.path("missing") + " does not exist"},
      {file, file + " is not a directory"},
  };
  for (const Case& c : cases) {
    const auto opened = JournalDirectory::open(c.path);
    ASSERT_FALSE(opened.has_value()) << c.path;
    EXPECT_EQ(opened.error(), c.error);
  }
  // A link to a directory is followed: the operator named it.
  std::filesystem::create_directory(dir.path("real"));
  std::filesystem::create_directory_symlink(dir.path("real"), dir.path("named"));
  EXPECT_TRUE(JournalDirectory::open(dir.path("named")).has_value());
}

}  // namespace
