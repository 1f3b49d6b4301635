// Reading and writing files the one way the whole program does: inputs opened without ever
// waiting, outputs written whole or not at all.
#pragma once

#include <string>
#include <string_view>

#include "notifier/base/unique_fd.h"

namespace notifier {

// Opens `path` for reading, never as a controlling terminal, closed across exec. O_NONBLOCK:
// opening a FIFO must never wait for a writer, and reading one must never wait for data; it
// changes nothing for regular files. Returns an invalid descriptor, errno set, when the file
// cannot be opened.
UniqueFd openForReading(const std::string& path);

// Writes all of `text` to `fd`, as many write(2) calls as the kernel needs, going on after a
// signal. Returns false, errno set, when any of it could not be written (EIO when the kernel took
// no byte without saying why).
bool writeAll(int fd, std::string_view text);

}  // namespace notifier
