// Opening an input file the way every reader of the run's inputs opens it.
#pragma once

#include <string>

#include "notifier/base/unique_fd.h"

namespace notifier {

// Opens `path` for reading, never as a controlling terminal, closed across exec. O_NONBLOCK:
// opening a FIFO must never wait for a writer, and reading one must never wait for data; it
// changes nothing for regular files. Returns an invalid descriptor, errno set, when the file
// cannot be opened.
UniqueFd openForReading(const std::string& path);

}  // namespace notifier
