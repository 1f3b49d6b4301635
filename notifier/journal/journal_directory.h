// The journal directory, worked through the one descriptor it was opened and checked as: every
// file in it is opened relative to that descriptor and never through a symbolic link, so that
// another user of the machine can neither swap the directory under a run nor point one of its
// names elsewhere and have a run as root create, truncate or read what it points to.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/base/unique_fd.h"

namespace notifier {

// Why a directory of `mode` (st_mode's permission bits) owned by `owner` and its group `group` is
// no place for the journals of a process running as `runner`; nullopt when it is fit. It is unfit
// when users other than its owner may write it (group or others may write), sticky or not: any
// of them could plant the lock file or a journal's name and block every run; and when `runner`
// does not own it: a run as anybody else (root by hand, say) would leave files there that the
// owner's runs could not open. The text names the mode, the owner and the mend; for the second,
// the command that runs as the owner ("setpriv --reuid=<owner> --regid=<group> --clear-groups
// notifier").
std::optional<std::string> journalDirectoryRefusal(mode_t mode, uid_t owner, gid_t group,
                                                   uid_t runner);

// Whether a file in a journal directory owned by `directoryOwner` may be taken for one of the
// run's own files when `fileOwner` owns it: made by `runner`, root or the directory's owner.
bool isTrustedFileOwner(uid_t fileOwner, uid_t directoryOwner, uid_t runner);

class JournalDirectory {
 public:
  // Opens the directory at `path` (a link to it is followed: the operator named it) and checks
  // journalDirectoryRefusal on what was opened, for this process's effective user. Fails with
  // "<path> does not exist", "<path> is not a directory", "cannot use directory <path>:
  // <reason>", or "<path>: " and the refusal's text.
  static std::expected<JournalDirectory, std::string> open(const std::string& path);

  // The path as the operator gave it, for texts.
  const std::string& path() const { return path_; }
  // `name` in the directory, as a path for texts.
  std::string pathOf(std::string_view name) const;

  // Opens `name` in the directory with `flags`, and with O_NOFOLLOW, O_CLOEXEC and O_NOCTTY
  // whatever they say; `mode` is a new file's when `flags` holds O_CREAT. Then checks that it is
  // a regular file owned as isTrustedFileOwner wants. Fails with the reason ("a symbolic link,
  // which is not followed", "not a regular file", "owned by uid N, not by this user, root or the
  // directory's owner", or the system's words). A file this user may not open ("Permission
  // denied") is named with its owner and the mend: "<reason>: it belongs to uid N, not to uid M,
  // who owns the directory and runs this; give it back (chown M:G <path>), or remove it while no
  // run is under way".
  std::expected<UniqueFd, std::string> openFile(const std::string& name, int flags,
                                                mode_t mode = 0) const;

  // The names of the regular files in the directory that openFile would take, in no order:
  // links, directories, FIFOs and files of other owners are left out. Fails with the system's
  // words when the directory cannot be read.
  std::expected<std::vector<std::string>, std::string> regularFileNames() const;

  // Whether `name` is in the directory, as whatever kind of file (a link is not followed).
  bool contains(const std::string& name) const;

  // Syncs the directory, so that a name made in it lasts through a power cut. Returns 0 or the
  // errno of the failure.
  int sync() const;
  // Removes `name` from the directory. Returns 0 or the errno of the failure, which a caller may
  // pass over.
  int remove(const std::string& name) const;

 private:
  JournalDirectory(UniqueFd fd, std::string path, uid_t owner, gid_t group)
      : fd_(std::move(fd)), path_(std::move(path)), owner_(owner), group_(group) {}

  // The system's words for `error` met opening `name`, with the mend when it is another user's.
  std::string openFailureText(const std::string& name, int error) const;

  UniqueFd fd_;
  std::string path_;
  uid_t owner_;
  gid_t group_;
};

}  // namespace notifier
