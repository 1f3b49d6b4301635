#include "notifier/output.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "util/hex.h"

namespace notifier {

void printLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printDiagnostic(std::string_view text) {
  printProgramDiagnostic("notifier", text);
}

void printProgramDiagnostic(std::string_view program, std::string_view text) {
  std::string diagnostic(program);
  diagnostic.append(": ");
  // Texts from peers (a cache entry's or WeChat's errmsg) may hold line ends or terminal control
  // sequences: shown escaped, a diagnostic stays one line and cannot pose as another one.
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      diagnostic.append("\\x");
      util::appendHexByte(diagnostic, b);
    } else {
      diagnostic.push_back(c);
    }
  }
  diagnostic.push_back('\n');
  std::fwrite(diagnostic.data(), 1, diagnostic.size(), stderr);
  std::fflush(stderr);
}

bool writeStandardOutput(std::string_view text) {
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 && written == text.size() && std::ferror(stdout) == 0;
}

void writeStandardError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool standardErrorIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace notifier
