/*
 * Builds the identifier cipher from environment settings: the key from a variable or from a file,
 * and the initialisation vector from hexadecimal text. loadIdentifierCipher settles the key first
 * and the vector second, and returns at the first fault, so one error is reported at a time.
 * withCommandLineKey is a separate step that works on a copy of a cipher already loaded.
 */
#include "notifier/cipher_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "notifier/base/failure.h"
#include "notifier/base/file_io.h"
#include "notifier/base/secret_memory.h"
#include "util/hex.h"

namespace notifier {
namespace {

// The size must be tested before the copy, which writes every decoded byte into a fixed array: 32
// digits give its 16 bytes, while 34 would give 17 and run past its end.
std::optional<util::InitVector> parseInitVector(std::string_view text) {
  util::InitVector iv{};
  const std::optional<std::string> bytes = util::decodeHex(text);
  if (!bytes || bytes->size() != iv.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), iv.begin());
  return iv;
}

// Far above any AES key's 32 bytes: enough to tell a key from a file named by mistake.
constexpr std::size_t kMaxKeyFileSize = 4096;

// The key file's contents, less one line end (LF or CR LF) that an editor or `echo` leaves; the
// key's length is judged where the key is used. The buffer is overwritten before it goes.
std::expected<std::string, std::string> readKeyFile(const std::string& path) {
  const UniqueFd fd = openForReading(path);
  struct stat status {};
  // fstat asks the opened descriptor, not the path, so the file judged is the file read.
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
    return std::unexpected("NOTIFIER_IDENTIFIER_KEY_FILE: " +
                           pathFailureText("cannot read", path, errno));
  }
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected("NOTIFIER_IDENTIFIER_KEY_FILE: " + path + " is not a regular file");
  }
  // One byte above the limit makes an oversized file show: 4096 bytes pass, a 4097th is refused.
  // Having its full size from the start, the buffer never moves while it holds key bytes.
  std::string key(kMaxKeyFileSize + 1, '\0');
  std::size_t size = 0;
  while (size < key.size()) {
    const ssize_t got = ::read(fd.get(), key.data() + size, key.size() - size);
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Kept before wipe and the building of the message, which may change errno.
      const int error = errno;
      wipe(key);
      return std::unexpected("NOTIFIER_IDENTIFIER_KEY_FILE: " +
                             pathFailureText("cannot read", path, error));
    }
    size += static_cast<std::size_t>(got);
  }
  if (size > kMaxKeyFileSize) {
    wipe(key);
    return std::unexpected("NOTIFIER_IDENTIFIER_KEY_FILE: " + path +
                           " is larger than any identifier key");
  }
  // The LF must go first, for only then is the CR before it the last byte. "k\r\n" gives "k",
  // while "k\n\n" keeps one LF; an empty file gives an empty key.
  if (size > 0 && key[size - 1] == '\n') --size;
  if (size > 0 && key[size - 1] == '\r') --size;
  std::string text(key.data(), size);
  wipe(key);
  return text;
}

}  // namespace

std::expected<util::IdentifierCipher, std::string> loadIdentifierCipher(
    const EnvironmentLookup& lookup) {
  util::IdentifierCipher cipher;
  std::optional<std::string> keyFile = lookup("NOTIFIER_IDENTIFIER_KEY_FILE");
  // An empty variable counts as unset, so the key is then taken from NOTIFIER_IDENTIFIER_KEY.
  if (keyFile && keyFile->empty()) keyFile.reset();
  if (keyFile) {
    // Two keys would leave one of them to be wrong without anybody noticing which.
    if (const std::optional<std::string> key = lookup("NOTIFIER_IDENTIFIER_KEY");
        key && !key->empty()) {
      return std::unexpected(std::string(
          "NOTIFIER_IDENTIFIER_KEY and NOTIFIER_IDENTIFIER_KEY_FILE are both set; set one"));
    }
    std::expected<std::string, std::string> key = readKeyFile(*keyFile);
    if (!key) return std::unexpected(std::move(key.error()));
    cipher.keyText = std::move(*key);
  } else {
    cipher.keyText = lookup("NOTIFIER_IDENTIFIER_KEY").value_or("");
  }

  const std::optional<std::string> iv = lookup("NOTIFIER_IDENTIFIER_IV");
  // Unset and empty differ here: an empty value goes on to parseInitVector and is refused for its
  // length.
  if (!iv) return std::unexpected("NOTIFIER_IDENTIFIER_IV is not set");
  const std::optional<util::InitVector> commonIV = parseInitVector(*iv);
  if (!commonIV) {
    return std::unexpected(
        std::string("NOTIFIER_IDENTIFIER_IV must be 32 hexadecimal digits (16 bytes)"));
  }
  cipher.commonIV = *commonIV;
  return cipher;
}

util::IdentifierCipher withCommandLineKey(const util::IdentifierCipher& configured, int argc,
                                          const char* const* argv) {
  util::IdentifierCipher cipher = configured;
  // An empty argument still counts as given and replaces the configured key with an empty one.
  if (argc > kCommandLineKeyArgument) cipher.keyText = argv[kCommandLineKeyArgument];
  return cipher;
}

}  // namespace notifier
