#include "notifier/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "notifier/base/file_io.h"
#include "util/hex.h"

namespace notifier {
namespace {

bool outputFailed = false;

// Opens /dev/null on `fd` when it is closed, and says whether it was.
bool openNullWhenClosed(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
  const int opened = ::open("/dev/null", O_RDWR);
  if (opened >= 0 && opened != fd) ::close(opened);
  return true;
}

}  // namespace

ClosedStandardStreams prepareStandardStreams() {
  // One after the other from 0: open gives the lowest free number, which is then the one found
  // closed, since the ones below it are open by then.
  ClosedStandardStreams closed;
  closed.input = openNullWhenClosed(STDIN_FILENO);
  closed.output = openNullWhenClosed(STDOUT_FILENO);
  closed.error = openNullWhenClosed(STDERR_FILENO);
  std::signal(SIGPIPE, SIG_IGN);
  return closed;
}

bool printLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  return printText(text);
}

bool printText(std::string_view text) {
  if (writeStandardOutput(text)) return true;
  if (!outputFailed) {
    const int error = errno;
    outputFailed = true;
    printDiagnostic(Priority::kError,
                    std::string("cannot write standard output: ") + std::strerror(error));
  }
  return false;
}

bool writeStandardOutput(std::string_view text) {
  return writeAll(STDOUT_FILENO, text);
}

bool standardOutputFailed() {
  return outputFailed;
}

std::string escapeControlCharacters(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      escaped.append("\\x");
      util::appendHexByte(escaped, b);
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

bool journalStreamNames(std::string_view journalStream, dev_t device, ino_t inode) {
  const std::size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  const auto number = [](std::string_view text, std::uintmax_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc{} && end == text.data() + text.size();
  };
  std::uintmax_t streamDevice = 0;
  std::uintmax_t streamInode = 0;
  return number(journalStream.substr(0, colon), streamDevice) &&
         number(journalStream.substr(colon + 1), streamInode) && streamDevice == device &&
         streamInode == inode;
}

// Asked at every line: the lines are few, and a test or a wrapper may hand the process another
// standard error than the one it started with.
bool standardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat status {};
  if (stream == nullptr || ::fstat(STDERR_FILENO, &status) != 0) return false;
  return journalStreamNames(stream, status.st_dev, status.st_ino);
}

void printDiagnostic(Priority priority, std::string_view text) {
  printProgramDiagnostic("notifier", priority, text);
}

void printProgramDiagnostic(std::string_view program, Priority priority, std::string_view text) {
  std::string diagnostic;
  if (standardErrorIsJournal()) {
    diagnostic.append("<").append(std::to_string(static_cast<int>(priority))).append(">");
  }
  diagnostic.append(program).append(": ").append(escapeControlCharacters(text)).push_back('\n');
  writeStandardError(diagnostic);
}

void writeStandardError(std::string_view text) {
  static_cast<void>(writeAll(STDERR_FILENO, text));
}

bool standardErrorIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace notifier
