#include "util/cryption.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "util/hex.h"

namespace util {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

constexpr int kUnusableKeyExitStatus = 255;

// EVP reads as many key bytes as the cipher wants whatever the caller holds, so the cipher must be
// picked from the key's real length, never the other way round.
const EVP_CIPHER* cipherForKeyLength(std::size_t length) {
  switch (length) {
    case 16:
      return EVP_aes_128_cfb128();
    case 24:
      return EVP_aes_192_cfb128();
    case 32:
      return EVP_aes_256_cfb128();
    default:
      return nullptr;
  }
}

std::string invalidKeySizeText(std::size_t length) {
  return "aes: invalid key size " + std::to_string(length);
}

// Runs AES-CFB128 over `input`, forward (encrypt) or backward (decrypt). CFB is a stream mode:
// the output is exactly as long as the input, a last partial block included.
std::expected<std::string, std::string> runCfb(std::string_view input,
                                               const IdentifierCipher& cipher, bool encrypt) {
  const EVP_CIPHER* aes = cipherForKeyLength(cipher.keyText.size());
  if (aes == nullptr) return std::unexpected(invalidKeySizeText(cipher.keyText.size()));

  std::string output(input.size(), '\0');
  if (input.empty()) return output;

  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const auto* key = reinterpret_cast<const unsigned char*>(cipher.keyText.data());
  int written = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), aes, nullptr, key, cipher.commonIV.data(), encrypt ? 1 : 0) !=
          1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(output.data()), &written,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      static_cast<std::size_t>(written) != input.size()) {
    // Only an allocation failure inside OpenSSL gets here; there is no sensible way on.
    std::fputs("notifier: the AES cipher could not be run\n", stderr);
    std::abort();
  }
  return output;
}

}  // namespace

bool isWellFormedIdentifier(std::string_view t) {
  return decodeHex(t).has_value();
}

std::expected<std::string, std::string> decipherIdentifier(std::string_view t,
                                                           const IdentifierCipher& cipher) {
  // The key is judged before the text, so an unusable key is reported even for an empty text.
  if (cipherForKeyLength(cipher.keyText.size()) == nullptr) {
    return std::unexpected(invalidKeySizeText(cipher.keyText.size()));
  }
  // All or nothing: one bad digit, or an odd length, decodes to nothing at all.
  const std::optional<std::string> ciphertext = decodeHex(t);
  if (!ciphertext) return std::string(t.size() / 2, '\0');
  return runCfb(*ciphertext, cipher, /*encrypt=*/false);
}

std::expected<std::string, std::string> encipherIdentifier(std::string_view plain,
                                                           const IdentifierCipher& cipher) {
  const std::expected<std::string, std::string> ciphertext =
      runCfb(plain, cipher, /*encrypt=*/true);
  if (!ciphertext) return ciphertext;
  return encodeHex(*ciphertext);
}

std::string Decrypt(std::string_view t, const IdentifierCipher& cipher) {
  std::expected<std::string, std::string> plant = decipherIdentifier(t, cipher);
  if (!plant) {
    std::printf("Error: NewCipher(%zu bytes) = %s", cipher.keyText.size(), plant.error().c_str());
    // Flushed by hand: this is the last thing the process says, and nothing of it may be lost.
    std::fflush(stdout);
    std::exit(kUnusableKeyExitStatus);
  }
  return std::move(*plant);
}

}  // namespace util
