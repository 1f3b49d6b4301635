#include "util/cryption.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "util/hex.h"

namespace util {
namespace {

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

// Only an allocation failure inside OpenSSL makes the cipher fail once the key is known to fit;
// there is no sensible way on.
[[noreturn]] void cipherFailed() {
  std::fputs("notifier: the AES cipher could not be run\n", stderr);
  std::abort();
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A context for AES-CFB128 under `cipher`'s key, forward (encrypt) or backward (decrypt). The key
// must be usable.
EVP_CIPHER_CTX* newContext(const IdentifierCipher& cipher, bool encrypt) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  const auto* key = reinterpret_cast<const unsigned char*>(cipher.keyText.data());
  if (context == nullptr ||
      EVP_CipherInit_ex(context, cipherForKeyLength(cipher.keyText.size()), nullptr, key,
                        cipher.commonIV.data(), encrypt ? 1 : 0) != 1) {
    cipherFailed();
  }
  return context;
}

// Runs `context` over `size` bytes from `input` to `output` (which may be the same bytes), from the
// initialisation vector. CFB is a stream mode: the output is exactly as long as the input, a last
// partial block included.
void runFromIV(EVP_CIPHER_CTX* context, const InitVector& iv, const char* input, char* output,
               std::size_t size) {
  if (size == 0) return;
  int written = 0;
  if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, iv.data(), -1) != 1 ||
      EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(output), &written,
                       reinterpret_cast<const unsigned char*>(input),
                       static_cast<int>(size)) != 1 ||
      static_cast<std::size_t>(written) != size) {
    cipherFailed();
  }
}

}  // namespace

IdentifierCipher::~IdentifierCipher() {
  // To the capacity: the string may have held a longer key before.
  keyText.resize(keyText.capacity());
  OPENSSL_cleanse(keyText.data(), keyText.size());
}

void IdentifierDecipherer::FreeContext::operator()(EVP_CIPHER_CTX* context) const {
  EVP_CIPHER_CTX_free(context);
}

std::expected<IdentifierDecipherer, std::string> IdentifierDecipherer::forKey(
    const IdentifierCipher& cipher) {
  if (cipherForKeyLength(cipher.keyText.size()) == nullptr) {
    return std::unexpected(invalidKeySizeText(cipher.keyText.size()));
  }
  return IdentifierDecipherer(
      std::unique_ptr<EVP_CIPHER_CTX, FreeContext>(newContext(cipher, /*encrypt=*/false)),
      cipher.commonIV);
}

bool IdentifierDecipherer::decipherInto(std::string_view t, std::span<char> out) {
  // All or nothing: one bad digit, or an odd length, decodes to nothing at all. The ciphertext is
  // decoded where the plain text goes and deciphered there.
  if (!decodeHexInto(t, out)) {
    std::ranges::fill(out, '\0');
    return false;
  }
  runFromIV(context_.get(), iv_, out.data(), out.data(), out.size());
  return true;
}

bool isWellFormedIdentifier(std::string_view t) {
  return decodeHex(t).has_value();
}

std::expected<std::string, std::string> decipherIdentifier(std::string_view t,
                                                           const IdentifierCipher& cipher) {
  // The key is judged before the text, so an unusable key is reported even for an empty text.
  std::expected<IdentifierDecipherer, std::string> decipherer =
      IdentifierDecipherer::forKey(cipher);
  if (!decipherer) return std::unexpected(std::move(decipherer.error()));
  std::string plain(t.size() / 2, '\0');
  decipherer->decipherInto(t, plain);
  return plain;
}

std::expected<std::string, std::string> encipherIdentifier(std::string_view plain,
                                                           const IdentifierCipher& cipher) {
  if (cipherForKeyLength(cipher.keyText.size()) == nullptr) {
    return std::unexpected(invalidKeySizeText(cipher.keyText.size()));
  }
  const CipherContext context(newContext(cipher, /*encrypt=*/true), &EVP_CIPHER_CTX_free);
  std::string ciphertext(plain.size(), '\0');
  runFromIV(context.get(), cipher.commonIV, plain.data(), ciphertext.data(), plain.size());
  return encodeHex(ciphertext);
}

std::string Decrypt(std::string_view t, const IdentifierCipher& cipher) {
  std::expected<std::string, std::string> plant = decipherIdentifier(t, cipher);
  if (!plant) exitForUnusableKey(cipher, plant.error());
  return std::move(*plant);
}

void printUnusableKey(const IdentifierCipher& cipher, const std::string& reason) {
  std::printf("Error: NewCipher(%zu bytes) = %s", cipher.keyText.size(), reason.c_str());
  // Flushed by hand: this is the last thing the process says, and nothing of it may be lost.
  std::fflush(stdout);
}

void exitForUnusableKey(const IdentifierCipher& cipher, const std::string& reason) {
  printUnusableKey(cipher, reason);
  std::exit(kUnusableKeyExitStatus);
}

}  // namespace util
