// Identifier cipher: turns the enciphered recipient identifiers of the configuration file back into
// WeChat OpenIDs, and makes them. AES in CFB mode with 128-bit segments; the key's byte length
// (16, 24 or 32) selects AES-128, AES-192 or AES-256. Every identifier starts afresh from the same
// initialisation vector, so identifiers decipher independently of each other and of their order.
#pragma once

#include <openssl/types.h>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/identifier_cipher.h"

namespace util {

// True when `t` is hexadecimal text that deciphers to real bytes: an even number of digits of
// either letter case, nothing else. Any other text deciphers to NUL bytes (see Decrypt).
bool isWellFormedIdentifier(std::string_view t);

// Deciphers the hexadecimal text `t`. Returns exactly len(t)/2 bytes: the deciphered bytes when `t`
// is well formed, otherwise as many NUL bytes. Fails only for an unusable key, with the cipher's
// text "aes: invalid key size N". Never prints, never throws, keeps no state between calls.
std::expected<std::string, std::string> decipherIdentifier(std::string_view t,
                                                           const IdentifierCipher& cipher);

// Deciphers identifiers one after another under one key. The cipher is set up once for the key;
// each identifier still starts afresh from the initialisation vector, so each result is exactly
// what decipherIdentifier gives for it.
class IdentifierDecipherer {
 public:
  // Returns a decipherer for `cipher`. Fails only for an unusable key, with the cipher's text
  // "aes: invalid key size N". Never prints.
  static std::expected<IdentifierDecipherer, std::string> forKey(const IdentifierCipher& cipher);

  // Deciphers the hexadecimal text `t` into `out`, which must hold exactly t.size() / 2 bytes, and
  // returns true when `t` is well formed (see isWellFormedIdentifier). Otherwise fills `out` with
  // NUL bytes and returns false. Never allocates, never prints, never throws.
  bool decipherInto(std::string_view t, std::span<char> out);

 private:
  struct FreeContext {
    void operator()(EVP_CIPHER_CTX* context) const;
  };
  IdentifierDecipherer(std::unique_ptr<EVP_CIPHER_CTX, FreeContext> context, const InitVector& iv)
      : context_(std::move(context)), iv_(iv) {}

  std::unique_ptr<EVP_CIPHER_CTX, FreeContext> context_;
  InitVector iv_;
};

// Enciphers `plain` and returns it as lowercase hexadecimal text, the inverse of
// decipherIdentifier. Fails only for an unusable key, with the same text.
std::expected<std::string, std::string> encipherIdentifier(std::string_view plain,
                                                           const IdentifierCipher& cipher);

// Deciphers `t` like decipherIdentifier. For an unusable key it ends the process as
// exitForUnusableKey does, and never returns.
std::string Decrypt(std::string_view t, const IdentifierCipher& cipher);

// Writes "Error: NewCipher(N bytes) = " and `reason` to standard output, with no line end, where N
// is the byte length of `cipher`'s key, and flushes it: the last thing the process says. The key
// is never printed.
void printUnusableKey(const IdentifierCipher& cipher, const std::string& reason);

// printUnusableKey, then ends the process with exit status 255.
[[noreturn]] void exitForUnusableKey(const IdentifierCipher& cipher, const std::string& reason);

}  // namespace util
