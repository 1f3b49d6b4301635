// The key and initialisation vector that recipient identifiers are enciphered and deciphered with,
// apart from the cipher itself, so that what only names them (the settings, the exit statuses)
// needs no cryptographic library.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace util {

// One AES block: the initialisation vector shared by every identifier.
using InitVector = std::array<std::uint8_t, 16>;

// The key and initialisation vector that identifiers are enciphered and deciphered with. The key
// text's bytes are the AES key as they stand: not decoded, hashed, padded or cut.
struct IdentifierCipher {
  // Overwrites the key's bytes: a copy made of it is wiped in turn when it goes.
  ~IdentifierCipher();

  std::string keyText;
  InitVector commonIV{};
};

// The exit status of a process whose identifier key is unusable: -1, as the parent sees it.
inline constexpr int kUnusableKeyExitStatus = 255;

}  // namespace util
