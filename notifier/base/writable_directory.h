// Whether a directory can take the files a run leaves there (its journals, its metrics file).
#pragma once

#include <expected>
#include <string>

namespace notifier {

// Checks that `directory` exists, is a directory (or a link to one), and that a file can be made
// in it (the file made is removed at once). Fails with "<directory> does not exist", "<directory>
// is not a directory", "cannot use directory <directory>: <reason>" (a parent that cannot be
// searched), or "cannot create a file in <directory>: <reason>" (a read-only file system, a lack
// of permission, a full disk). Never prints.
std::expected<void, std::string> checkWritableDirectory(const std::string& directory);

}  // namespace notifier
