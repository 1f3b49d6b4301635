/*
 * Opens a journal directory once, refuses it when its mode or owner is unfit, and does the later
 * work on its files relative to the descriptor kept from that opening. The owner and group read
 * then are the ones that later ownership checks and advice use. openFile judges a file by the
 * descriptor it got, while the listing judges each entry by name without following links. Failures
 * come back as text for the operator, except that sync and remove return an errno value.
 */
#include "notifier/journal/journal_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "notifier/base/failure.h"

namespace notifier {
namespace {

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

std::string modeText(mode_t mode) {
  char text[8];
  // The mask drops the file type bits, so at most four octal digits and the terminator are
  // written: 040775 gives "0775".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "uid 61234", with the user's name when the system knows one: "uid 61234 (notifier)". A
// dynamic user of systemd has a name only while one of its units runs.
std::string uidText(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  std::vector<char> buffer(4096);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // The name is an extra: when the lookup fails, finds nobody or needs a larger buffer, the number
  // alone is returned.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && *found->pw_name != '\0') {
    text.append(" (").append(found->pw_name).append(")");
  }
  return text;
}

struct CloseDirectory {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

}  // namespace

// The mode is tested first, so a directory unfit on both grounds is reported for its mode. Root
// gets no exception from the owner test: runner 0 is refused in a directory owned by 61234.
std::optional<std::string> journalDirectoryRefusal(mode_t mode, uid_t owner, gid_t group,
                                                   uid_t runner) {
  if ((mode & kWritableByOthers) != 0) {
    return "users other than its owner may write it (mode " + modeText(mode) + ", owner " +
           uidText(owner) +
           "), sticky or not, and could block every run; make it writable by its owner alone "
           "(chmod go-w)";
  }
  if (owner != runner) {
    return "it belongs to " + uidText(owner) + ", and this runs as " + uidText(runner) +
           ", whose files there its owner's runs could not open; run as its owner, with the same "
           "settings and arguments: setpriv --reuid=" +
           std::to_string(owner) + " --regid=" + std::to_string(group) + " --clear-groups notifier";
  }
  return std::nullopt;
}

bool isTrustedFileOwner(uid_t fileOwner, uid_t directoryOwner, uid_t runner) {
  return fileOwner == runner || fileOwner == 0 || fileOwner == directoryOwner;
}

std::expected<JournalDirectory, std::string> JournalDirectory::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  // The status is taken from the open descriptor, so the checks below concern the very directory
  // that will be used, even if the path is made to name another one meanwhile.
  struct stat status {};
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
    if (errno == ENOENT) return std::unexpected(path + " does not exist");
    // ENOTDIR also arises when an earlier part of the path is no directory. stat succeeds only
    // when the path itself leads to something, which is when this shorter message is true.
    if (errno == ENOTDIR && ::stat(path.c_str(), &status) == 0) {
      return std::unexpected(path + " is not a directory");
    }
    return std::unexpected(pathFailureText("cannot use directory", path, errno));
  }
  if (auto refused =
          journalDirectoryRefusal(status.st_mode, status.st_uid, status.st_gid, ::geteuid())) {
    return std::unexpected(path + ": " + *refused);
  }
  return JournalDirectory(std::move(fd), path, status.st_uid, status.st_gid);
}

std::string JournalDirectory::pathOf(std::string_view name) const {
  return (std::filesystem::path(path_) / name).string();
}

std::expected<UniqueFd, std::string> JournalDirectory::openFile(const std::string& name, int flags,
                                                                mode_t mode) const {
  // The added flags hold whatever the caller passes: no link is followed in the last component,
  // the descriptor does not survive an exec, and a terminal does not become the controlling one.
  UniqueFd fd(::openat(fd_.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd.valid()) {
    // With O_NOFOLLOW, open reports a symbolic link as ELOOP, whose system text would mislead
    // here.
    if (errno == ELOOP)
      return std::unexpected(std::string("a symbolic link, which is not followed"));
    return std::unexpected(openFailureText(name, errno));
  }
  // Checked after opening, on the descriptor, so that the file cannot be exchanged between the
  // check and its use. With O_CREAT in the flags, a file that was just made passes through the
  // same checks.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(status.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (!isTrustedFileOwner(status.st_uid, owner_, ::geteuid())) {
    return std::unexpected("owned by " + uidText(status.st_uid) +
                           ", not by this user, root or the directory's owner");
  }
  return fd;
}

std::expected<std::vector<std::string>, std::string> JournalDirectory::regularFileNames() const {
  // A descriptor of its own: reading entries moves the offset of the one it was opened from.
  const int listing = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::unexpected(std::string(std::strerror(errno)));
  const std::unique_ptr<DIR, CloseDirectory> entries(::fdopendir(listing));
  if (!entries) {
    // Saved because close may change errno. The descriptor is closed by hand only on this path:
    // once fdopendir succeeds, the stream owns it and closedir closes it.
    const int error = errno;
    ::close(listing);
    return std::unexpected(std::string(std::strerror(error)));
  }
  std::vector<std::string> names;
  const uid_t runner = ::geteuid();
  // readdir returns null both at the end and on an error, and leaves errno alone at the end. It is
  // therefore zeroed before each call, also because fstatat in the loop may have set it.
  errno = 0;
  while (const dirent* entry = ::readdir(entries.get())) {
    struct stat status {};
    // An entry that cannot be examined, for instance one removed since it was read, is left out
    // without failing the listing.
    if (::fstatat(fd_.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) && isTrustedFileOwner(status.st_uid, owner_, runner)) {
      names.emplace_back(entry->d_name);
    }
    errno = 0;
  }
  if (errno != 0) return std::unexpected(std::string(std::strerror(errno)));
  return names;
}

bool JournalDirectory::contains(const std::string& name) const {
  struct stat status {};
  // A false result also covers a lookup that failed for a reason other than absence.
  return ::fstatat(fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string JournalDirectory::openFailureText(const std::string& name, int error) const {
  std::string text = std::strerror(error);
  struct stat status {};
  // The longer text is given only for a refused permission on a file whose owner can be read and
  // is not the directory's. In other cases the system's words stand alone.
  if (error != EACCES || ::fstatat(fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      status.st_uid == owner_) {
    return text;
  }
  // Left by a run of another user (root by hand, say): the owner's runs cannot use it.
  return text + ": it belongs to " + uidText(status.st_uid) + ", not to " + uidText(owner_) +
         ", who owns the directory and runs this; give it back (chown " + std::to_string(owner_) +
         ":" + std::to_string(group_) + " " + pathOf(name) +
         "), or remove it while no run is under way";
}

int JournalDirectory::sync() const {
  return ::fsync(fd_.get()) == 0 ? 0 : errno;
}

int JournalDirectory::remove(const std::string& name) const {
  // Flag 0 unlinks a file name, not a directory, and a symbolic link is removed itself rather than
  // its target. The removal is not synced here.
  return ::unlinkat(fd_.get(), name.c_str(), 0) == 0 ? 0 : errno;
}

}  // namespace notifier
