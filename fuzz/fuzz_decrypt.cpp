// Fuzzes the identifier cipher with arbitrary identifier text under AES-128, AES-192 and AES-256.
// Properties, for every key size:
// - the result has exactly len(t)/2 bytes, and Decrypt returns what decipherIdentifier does;
// - a well-formed t (an even number of hexadecimal digits, either case) deciphers to the CFB128
//   decryption computed here, block by block, from the bare AES block cipher; enciphering the
//   result gives t back in lower case; upper and lower case of t decipher alike;
// - any other t deciphers to NUL bytes only;
// - the input taken as plain bytes, enciphered and deciphered, comes back unchanged.
// And a key of any other length is refused with the cipher's text for it.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "util/cryption.h"

namespace {

constexpr std::size_t kBlockBytes = 16;
constexpr util::InitVector kIV = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hexText(std::string_view t) {
  return t.size() % 2 == 0 && std::ranges::all_of(t, [](char c) { return digitValue(c) >= 0; });
}

std::string bytesOf(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(digitValue(hex[i]) << 4 | digitValue(hex[i + 1])));
  }
  return bytes;
}

std::string withCase(std::string_view text, int (*change)(int)) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(change(static_cast<unsigned char>(c)));
  return result;
}

// One AES block encryption (ECB of a single block): the keystream generator of CFB.
std::array<unsigned char, kBlockBytes> encryptBlock(const std::string& key,
                                                    const unsigned char* block) {
  const EVP_CIPHER* aes = key.size() == 16   ? EVP_aes_128_ecb()
                          : key.size() == 24 ? EVP_aes_192_ecb()
                                             : EVP_aes_256_ecb();
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::array<unsigned char, kBlockBytes> out{};
  int written = 0;
  fuzz::require(
      ctx &&
          EVP_EncryptInit_ex(ctx.get(), aes, nullptr,
                             reinterpret_cast<const unsigned char*>(key.data()), nullptr) == 1 &&
          EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
          EVP_EncryptUpdate(ctx.get(), out.data(), &written, block, kBlockBytes) == 1 &&
          written == static_cast<int>(kBlockBytes),
      "the AES block cipher runs");
  return out;
}

// CFB128 decryption as NIST SP 800-38A defines it, a last partial block included.
std::string cfbDecrypt(const std::string& key, std::string_view ciphertext) {
  std::array<unsigned char, kBlockBytes> input;
  std::copy(kIV.begin(), kIV.end(), input.begin());
  std::string plain;
  for (std::size_t at = 0; at < ciphertext.size(); at += kBlockBytes) {
    const std::array<unsigned char, kBlockBytes> keystream = encryptBlock(key, input.data());
    const std::size_t n = std::min(kBlockBytes, ciphertext.size() - at);
    for (std::size_t i = 0; i < n; ++i) {
      plain.push_back(
          static_cast<char>(static_cast<unsigned char>(ciphertext[at + i]) ^ keystream[i]));
      input[i] = static_cast<unsigned char>(ciphertext[at + i]);
    }
  }
  return plain;
}

void checkWithKey(std::string_view t, const util::IdentifierCipher& cipher) {
  const auto plain = util::decipherIdentifier(t, cipher);
  fuzz::require(plain.has_value(), "a usable key never fails");
  fuzz::require(plain->size() == t.size() / 2, "the result has len(t)/2 bytes");
  fuzz::require(util::Decrypt(t, cipher) == *plain, "Decrypt returns what decipherIdentifier does");
  fuzz::require(util::isWellFormedIdentifier(t) == hexText(t), "well-formedness is judged right");

  if (hexText(t)) {
    fuzz::require(*plain == cfbDecrypt(cipher.keyText, bytesOf(t)), "the result is CFB128");
    const auto again = util::encipherIdentifier(*plain, cipher);
    fuzz::require(again.has_value() && *again == withCase(t, ::tolower),
                  "enciphering the result gives t back in lower case");
    fuzz::require(util::decipherIdentifier(withCase(t, ::toupper), cipher) == plain,
                  "upper and lower case decipher alike");
  } else {
    fuzz::require(std::ranges::all_of(*plain, [](char c) { return c == '\0'; }),
                  "a malformed identifier deciphers to NUL bytes");
  }

  const auto enciphered = util::encipherIdentifier(t, cipher);
  fuzz::require(enciphered.has_value() && enciphered->size() == 2 * t.size() &&
                    util::decipherIdentifier(*enciphered, cipher) == std::string(t),
                "any bytes survive enciphering and deciphering");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view t(reinterpret_cast<const char*>(data), size);
  for (const char* key :
       {"0123456789abcdef", "0123456789abcdefghijklmn", "0123456789abcdefghijklmnopqrstuv"}) {
    checkWithKey(t, util::IdentifierCipher{.keyText = key, .commonIV = kIV});
  }

  // Any key length but 16, 24 or 32 is refused, also for empty text.
  const std::size_t badLength = size % 48;
  if (badLength != 16 && badLength != 24 && badLength != 32) {
    const util::IdentifierCipher bad{.keyText = std::string(badLength, 'k'), .commonIV = kIV};
    const std::string text = "aes: invalid key size " + std::to_string(badLength);
    const auto refused = util::decipherIdentifier(t, bad);
    fuzz::require(!refused.has_value() && refused.error() == text, "a bad key is refused");
    const auto refusedToo = util::encipherIdentifier(t, bad);
    fuzz::require(!refusedToo.has_value() && refusedToo.error() == text, "a bad key is refused");
  }
  return 0;
}
