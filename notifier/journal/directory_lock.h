// One run at a time in a journal directory: two runs writing journals beside each other could both
// resume the same journal and send the notice twice.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "notifier/base/failure.h"
#include "notifier/base/unique_fd.h"
#include "notifier/journal/journal_directory.h"

namespace notifier {

// The lock file in the journal directory; it holds nothing, its lock is what counts.
inline constexpr std::string_view kLockFileName = "notifier.lock";
// Made like a journal: written by the owner, read by the owner's group.
inline constexpr unsigned kLockFileMode = 0640;

enum class LockFault {
  kHeld,   // another process holds the lock: try later (exit 75, EX_TEMPFAIL)
  kError,  // the lock file cannot be made or opened: the settings or the system are at fault
};
// Its text: "journal directory <dir> is in use by another run", or "cannot lock <file>: <reason>".
using LockFailure = Failure<LockFault>;

class DirectoryLock {
 public:
  // Opens `directory` (JournalDirectory::open), takes an exclusive lock (flock, never waiting)
  // on kLockFileName in it, made with kLockFileMode when missing, and holds it while the returned
  // object lives. The lock belongs to the open file, so a process that dies loses it, and a
  // second acquire in the same process is refused like another process's. Fails as kHeld when
  // another holder has it, as kError with JournalDirectory::open's text when the directory is
  // missing or others may write it, and with "cannot lock <file>: <reason>" when the file cannot
  // be opened or made (a read-only directory), is no file of this run's (a symbolic link, which
  // is never followed, or a file of another user) or cannot be locked.
  static std::expected<DirectoryLock, LockFailure> acquire(const std::string& directory);

  // Whether a run holds the lock of `directory`, and whether a run could take it, without making
  // or changing anything: a missing lock file is free (a run makes it); an existing one is opened
  // for reading and writing as a run would (without creating it) and locked shared for a moment.
  // Fails as kHeld while a run holds it, as kError with "cannot lock <file>: <reason>" when a run
  // could not open it.
  static std::expected<void, LockFailure> probe(const JournalDirectory& directory);

  // The directory locked, for the journals' files.
  const JournalDirectory& directory() const { return directory_; }

  DirectoryLock(DirectoryLock&&) noexcept = default;
  DirectoryLock& operator=(DirectoryLock&&) noexcept = default;
  // Releases the lock by closing the file, which stays for the next run.
  ~DirectoryLock() = default;

 private:
  DirectoryLock(JournalDirectory directory, UniqueFd fd)
      : directory_(std::move(directory)), fd_(std::move(fd)) {}

  JournalDirectory directory_;
  UniqueFd fd_;
};

// Whether `directory` may be the journal directory, judged as a run judges NOTIFIER_JOURNAL_DIR
// before it starts: this user may make files in it (base/writable_directory.h), it is this
// user's own and no other user may write it (JournalDirectory::open). Fails with
// "NOTIFIER_JOURNAL_DIR must be a writable directory: <reason>" or "NOTIFIER_JOURNAL_DIR must be
// a directory of the user the run runs as that no other user may write: <reason>". Writes
// nothing, never prints.
std::expected<void, std::string> checkJournalDirectorySetting(const std::string& directory);

}  // namespace notifier
