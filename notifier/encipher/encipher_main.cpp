// notifier-encipher: makes notifier's configuration file from plain OpenIDs. Its own small run:
// the arguments, the settings, standard input, then one write of the whole file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/base/secret_memory.h"
#include "notifier/cipher_settings.h"
#include "notifier/encipher/encipher.h"
#include "notifier/output.h"
#include "notifier/version.h"
#include "util/cleansing_allocator.h"

namespace {

constexpr std::string_view kProgram = "notifier-encipher";

constexpr int kExitSuccess = 0;
constexpr int kExitInputOutputFailure = 1;
// The same status as an unreadable input: either way the list must be mended before a rerun.
constexpr int kExitInputRefused = 1;
constexpr int kExitBadUsageOrSettings = 2;

constexpr std::size_t kReadChunkBytes = 64 * 1024;

constexpr std::string_view kUsage =
    R"(Usage: notifier-encipher < openids.txt > conf.json
       notifier-encipher --help | --version

Reads WeChat OpenIDs in the clear from standard input, one a line, and writes
notifier's configuration file to standard output: {"Pid":[{"Oid":"..."},...]},
each OpenID enciphered with AES-CFB128 under NOTIFIER_IDENTIFIER_KEY, afresh
from NOTIFIER_IDENTIFIER_IV, as lowercase hexadecimal text.

Input: white space around an OpenID (blanks, tabs, the CR of CRLF lines) is
dropped and blank lines are skipped; the last line needs no line end; order and
duplicates are kept; a UTF-8 byte-order mark at the very start is dropped.
The whole input is refused, naming the first line at fault (counting from 1,
blank lines too), when a line holds a NUL byte, a CR other than the one ending
it (CR-only line ends), a blank or tab inside the OpenID, or bytes that are not
UTF-8. An OpenID that is not 28 letters, digits, - or _ is kept with a warning
naming its line (the first ten such lines, then how many more).
Nothing is written until all of the input has been read and enciphered.

Settings (environment, the same as notifier's):
  NOTIFIER_IDENTIFIER_KEY  AES key, raw text of 16, 24 or 32 bytes (required)
  NOTIFIER_IDENTIFIER_IV   initialisation vector, 32 hexadecimal digits (required)
The key is taken from the environment only, never from the command line.

Exit status: 0 written, 1 input refused, closed or unreadable, or writing
failed, 2 bad arguments or settings.
)";

void complain(std::string_view text, notifier::Priority priority = notifier::Priority::kError) {
  notifier::printProgramDiagnostic(kProgram, priority, text);
}

// The OpenIDs in the clear: every block the input leaves behind as it grows is overwritten.
using PlainText = std::basic_string<char, std::char_traits<char>, util::CleansingAllocator<char>>;

std::expected<PlainText, std::string> readStandardInput() {
  PlainText text;
  std::vector<char, util::CleansingAllocator<char>> chunk(kReadChunkBytes);
  for (;;) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), stdin);
    text.append(chunk.data(), got);
    if (got == chunk.size()) continue;
    if (std::ferror(stdin)) {
      return std::unexpected(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    return text;
  }
}

int runEncipher(int argc, const char* const* argv, bool standardInputClosed) {
  if (argc >= 2) {
    const std::string_view arg = argv[1];
    if (argc == 2 && (arg == "-h" || arg == "--help")) {
      return notifier::writeStandardOutput(kUsage) ? kExitSuccess : kExitInputOutputFailure;
    }
    if (argc == 2 && arg == "--version") {
      const std::string line = std::string(kProgram) + " " + notifier::kVersion + "\n";
      return notifier::writeStandardOutput(line) ? kExitSuccess : kExitInputOutputFailure;
    }
    // The argument is not echoed: it may well be a key typed where it does not belong.
    complain("takes no arguments; the key is read from NOTIFIER_IDENTIFIER_KEY (see --help)");
    return kExitBadUsageOrSettings;
  }

  const std::expected<util::IdentifierCipher, std::string> cipher =
      notifier::loadEncipherSettings(notifier::processEnvironment);
  if (!cipher) {
    complain(cipher.error());
    return kExitBadUsageOrSettings;
  }

  if (standardInputClosed) {
    // /dev/null stands in for it and would read as no OpenIDs at all: a list that sends to
    // nobody, written as if it were the one meant.
    complain("no standard input to read (it is closed); nothing written");
    return kExitInputOutputFailure;
  }
  const std::expected<PlainText, std::string> input = readStandardInput();
  if (!input) {
    complain(input.error() + "; nothing written");
    return kExitInputOutputFailure;
  }
  std::expected<notifier::ParsedIdentifiers, std::string> parsed =
      notifier::parsePlainIdentifiers(std::string_view(input->data(), input->size()));
  if (!parsed) {
    complain(parsed.error() + "; nothing written");
    return kExitInputRefused;
  }
  for (const std::string& warning : notifier::unusualLineWarnings(parsed->unusualLines)) {
    complain(warning, notifier::Priority::kWarning);
  }
  if (parsed->identifiers.empty()) {
    complain("no OpenIDs on standard input; the list written is empty",
             notifier::Priority::kWarning);
  }

  const std::expected<std::string, std::string> configuration =
      notifier::encipheredConfiguration(parsed->identifiers, *cipher);
  for (std::string& identifier : parsed->identifiers) notifier::wipe(identifier);
  if (!configuration) {
    // The key was checked above; this only guards against the two checks drifting apart.
    complain(configuration.error());
    return kExitBadUsageOrSettings;
  }
  if (!notifier::writeStandardOutput(*configuration)) {
    complain(std::string("cannot write standard output: ") + std::strerror(errno));
    return kExitInputOutputFailure;
  }
  return kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the key is read: no core file may hold it, nor the OpenIDs in the clear.
  notifier::keepMemoryFromCoreDumps();
  const notifier::ClosedStandardStreams closed = notifier::prepareStandardStreams();
  return runEncipher(argc, argv, closed.input);
}
