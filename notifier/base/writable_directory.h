// Whether a directory can take the files a run leaves there (its journals, its metrics file).
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace notifier {

// Checks that `directory` exists, is a directory (or a link to one), and that this user may make
// files in it, by asking the kernel (access(2)): nothing is made. Fails with "<directory> does
// not exist", "<directory> is not a directory", "cannot use directory <directory>: <reason>" (a
// parent that cannot be searched), or "cannot create a file in <directory>: <reason>" (a
// read-only file system, a lack of permission). A full disk shows only when a file is written.
// Never prints, never writes.
std::expected<void, std::string> checkWritableDirectory(const std::string& directory);

// What `path` is when it exists and is no regular file ("a directory", "a character device", "a
// block device", "a FIFO", "a socket"), so that a file meant to be replaced whole is not put in
// its place; nullopt when it is a regular file or does not exist. A link is followed.
std::optional<std::string> nonRegularFileKind(const std::string& path);

}  // namespace notifier
