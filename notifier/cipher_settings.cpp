#include "notifier/cipher_settings.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "util/hex.h"

namespace notifier {
namespace {

std::optional<util::InitVector> parseInitVector(std::string_view text) {
  util::InitVector iv{};
  const std::optional<std::string> bytes = util::decodeHex(text);
  if (!bytes || bytes->size() != iv.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), iv.begin());
  return iv;
}

}  // namespace

std::expected<util::IdentifierCipher, std::string> loadIdentifierCipher(
    const EnvironmentLookup& lookup) {
  util::IdentifierCipher cipher;
  cipher.keyText = lookup("NOTIFIER_IDENTIFIER_KEY").value_or("");

  const std::optional<std::string> iv = lookup("NOTIFIER_IDENTIFIER_IV");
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
  if (argc > kCommandLineKeyArgument) cipher.keyText = argv[kCommandLineKeyArgument];
  return cipher;
}

}  // namespace notifier
