#include "notifier/output.h"

#include <cstdio>
#include <string>

namespace notifier {

void printLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printDiagnostic(std::string_view text) {
  std::string diagnostic = "notifier: ";
  diagnostic.append(text);
  diagnostic.push_back('\n');
  std::fwrite(diagnostic.data(), 1, diagnostic.size(), stderr);
  std::fflush(stderr);
}

}  // namespace notifier
