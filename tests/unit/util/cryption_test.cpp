/*
 * Tests the AES-CFB128 deciphering of hexadecimal identifiers against known vectors, malformed
 * texts, round trips and unusable keys. The helpers turn hexadecimal constants into bytes and
 * build the counting IV that the tests share. The earlier tests use the one-shot functions, which
 * set up a cipher for each call; the last ones put many texts through one IdentifierDecipherer, to
 * show that nothing carries over from one text to the next.
 */
#include "util/cryption.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Takes two digits at a time, so "2b7e" gives the bytes 0x2b and 0x7e; an odd last digit would be
// dropped. It does its own decoding, so the expected bytes do not depend on the hex decoder that
// Decrypt uses.
std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

util::InitVector nistIV() {
  util::InitVector iv{};
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(i);
  return iv;
}

// Four AES blocks, 64 bytes: the plain text behind the ciphertext of each key size below.
constexpr std::string_view kNistPlaintext =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

struct NistCase {
  std::string_view name;
  std::string_view keyHex;
  std::string_view ciphertextHex;
};

// NIST SP 800-38A, F.3.14, F.3.16 and F.3.18: CFB128 decryption with AES-128, -192 and -256.
constexpr NistCase kNistCases[] = {
    {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {"AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
     "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
    {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
     "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
};

TEST(DecryptTest, NistVectorsWholeAndCutShort) {
  for (const NistCase& c : kNistCases) {
    const util::IdentifierCipher cipher{fromHex(c.keyHex), nistIV()};
    const std::string plain = fromHex(kNistPlaintext);
    // Whole blocks, partial last blocks and a single byte all decipher byte for byte.
    for (std::size_t bytes : {64u, 1u, 15u, 16u, 17u, 33u}) {
      // Two digits make a byte: 17 bytes take 34 digits, one whole block and one byte of the next.
      // A CFB byte depends on no ciphertext after its own position, so the cut text must give the
      // start of the full plain text.
      const std::string_view hex = c.ciphertextHex.substr(0, 2 * bytes);
      EXPECT_EQ(util::Decrypt(hex, cipher), plain.substr(0, bytes))
          << c.name << ", " << bytes << " bytes";
    }
  }
}

TEST(DecryptTest, LetterCaseOfTheDigitsDoesNotMatter) {
  const NistCase& c = kNistCases[0];
  const util::IdentifierCipher cipher{fromHex(c.keyHex), nistIV()};
  std::string upper(c.ciphertextHex);
  std::string mixed(c.ciphertextHex);
  for (std::size_t i = 0; i < upper.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(upper[i]));
    // Changing every third digit leaves pairs such as "3B" with digits of both kinds, so a decoder
    // that settled on one letter case for a whole text would fail here.
    if (i % 3 == 0) mixed[i] = upper[i];
  }
  const std::string expected = util::Decrypt(c.ciphertextHex, cipher);
  EXPECT_EQ(util::Decrypt(upper, cipher), expected);
  EXPECT_EQ(util::Decrypt(mixed, cipher), expected);
}

TEST(DecryptTest, MalformedTextGivesHalfItsLengthInNulBytes) {
  const util::IdentifierCipher cipher{std::string(32, 'k'), nistIV()};
  // 29 characters give 58 digits. The case below that puts an x at index 20 keeps that length, so
  // a single bad digit must turn all 29 bytes to NUL.
  const std::string good =
      util::encipherIdentifier("oABCDEFGHIJKLMNOPQRSTUVWXYZab", cipher).value();
  struct Case {
    std::string text;
    // Half the text's length in bytes, rounded down: 3 gives 1 and 65 gives 32.
    std::size_t nulBytes;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 1},
      {std::string(65, 'a'), 32},
      {"ag", 1},
      {"a ", 1},
      {"a\n", 1},
      {"\xC3\xA9"
       "ab",
       2},  // one two-byte character and two digits: four bytes
      {good.substr(0, 20) + "x" + good.substr(21), good.size() / 2},
      {"0x12", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::Decrypt(c.text, cipher), std::string(c.nulBytes, '\0')) << "input: " << c.text;
    // An empty text counts as well formed, with no digits to refuse, so it is left out of this
    // check.
    if (!c.text.empty()) {
      EXPECT_FALSE(util::isWellFormedIdentifier(c.text)) << "input: " << c.text;
    }
  }
}

TEST(DecryptTest, EncipherRoundTripsAnyBytesUnderEveryKeySize) {
  static constexpr char kAnyBytes[] = "\x00\xff\xfe invalid \xc3 utf-8 \x80 and NUL\x00";
  // The length is passed because the bytes begin with NUL: built from the pointer alone, the
  // string would end before its first byte. The 1 taken off is the literal's own terminator.
  const std::string anyBytes(kAnyBytes, sizeof kAnyBytes - 1);
  for (std::size_t keyLength : {16u, 24u, 32u}) {
    const util::IdentifierCipher cipher{std::string(keyLength, 'K'), nistIV()};
    const std::string hex = util::encipherIdentifier(anyBytes, cipher).value();
    EXPECT_EQ(hex.size(), 2 * anyBytes.size());
    EXPECT_EQ(util::Decrypt(hex, cipher), anyBytes) << keyLength << "-byte key";
    // Each identifier starts afresh from the IV: the order of calls changes nothing.
    EXPECT_EQ(util::Decrypt(hex, cipher), anyBytes);
  }
}

TEST(DecryptTest, KeyTextIsUsedAsRawBytes) {
  // 32 hexadecimal characters are a 32-byte AES-256 key, not 16 bytes written in hexadecimal.
  const std::string hexLookingKey = "2b7e151628aed2a6abf7158809cf4f3c";
  const util::IdentifierCipher asText{hexLookingKey, nistIV()};
  const util::IdentifierCipher asBytes{fromHex(hexLookingKey), nistIV()};
  const std::string_view hex = kNistCases[0].ciphertextHex.substr(0, 32);
  // Decoded, the key is the 16-byte AES-128 key of the first vector and must give its first block.
  // Taken as text it selects AES-256, so the same ciphertext must give something else.
  EXPECT_EQ(util::Decrypt(hex, asBytes), fromHex(kNistPlaintext).substr(0, 16));
  EXPECT_NE(util::Decrypt(hex, asText), fromHex(kNistPlaintext).substr(0, 16));
}

TEST(DecryptTest, UnusableKeySizesAreRefusedWithTheCipherText) {
  // 16 characters, one of them two bytes long: 17 bytes.
  const std::string seventeenBytes =
      "\xC3\xA9"
      "234567890123456";
  // The sizes lie just beside 16 and 32, with the empty key at the low end. The message counts
  // bytes, so the last key must report 17 and not 16.
  for (const std::string& key : {std::string(), std::string(15, 'k'), std::string(17, 'k'),
                                 std::string(31, 'k'), std::string(33, 'k'), seventeenBytes}) {
    const util::IdentifierCipher cipher{key, nistIV()};
    const auto result = util::decipherIdentifier("", cipher);
    ASSERT_FALSE(result.has_value()) << key.size() << "-byte key";
    EXPECT_EQ(result.error(), "aes: invalid key size " + std::to_string(key.size()));
  }
}

TEST(DecryptDeathTest, UnusableKeyPrintsTheKeySizeMessageAndExits255) {
  const util::IdentifierCipher cipher{"0123456789", nistIV()};
  // The statement ends its process, so the macro runs it in a child. The last argument is matched
  // against the child's standard error, while the key size message goes to standard output.
  EXPECT_EXIT(util::Decrypt("00", cipher), testing::ExitedWithCode(255), "");
}

}  // namespace

namespace {

TEST(IdentifierDeciphererTest, OneDeciphererStartsEveryIdentifierAfreshFromTheIV) {
  for (const NistCase& c : kNistCases) {
    // The temporary cipher may go at once: the decipherer keeps its own copy of the IV, and its
    // context holds the prepared key.
    auto decipherer = util::IdentifierDecipherer::forKey({fromHex(c.keyHex), nistIV()}).value();
    const std::string plain = fromHex(kNistPlaintext);
    // Partial blocks among whole ones: a context that went on from where the last identifier
    // left off would shift every later result.
    for (std::size_t bytes : {17u, 1u, 64u, 15u, 33u, 16u, 17u, 0u, 28u}) {
      const std::string_view hex = c.ciphertextHex.substr(0, 2 * bytes);
      // The output must have exactly half as many bytes as the text has digits, or the text is
      // refused. The filling makes a byte that was never written show up in the comparison.
      std::string out(bytes, '?');
      EXPECT_TRUE(decipherer.decipherInto(hex, out)) << c.name << ", " << bytes << " bytes";
      EXPECT_EQ(out, plain.substr(0, bytes)) << c.name << ", " << bytes << " bytes";
    }
  }
}

TEST(IdentifierDeciphererTest, MalformedTextGivesNulBytesAndLeavesTheNextIdentifierIntact) {
  const NistCase& c = kNistCases[2];
  auto decipherer = util::IdentifierDecipherer::forKey({fromHex(c.keyHex), nistIV()}).value();
  const std::string good(c.ciphertextHex.substr(0, 56));
  for (const std::string& bad : {std::string("abc"), std::string("zz"), good.substr(0, 55) + "g",
                                 std::string("0x12"), "\xC3\xA9" + good.substr(2)}) {
    std::string out(bad.size() / 2, '?');
    EXPECT_FALSE(decipherer.decipherInto(bad, out)) << bad;
    // With the bad digit in the last pair, 27 bytes have already been decoded into the output when
    // the text is refused. They must be overwritten too, not left as ciphertext.
    EXPECT_EQ(out, std::string(bad.size() / 2, '\0')) << bad;
    // A refused text never reaches the cipher context, so the good one, a block and 12 bytes more,
    // must come out as if it were the first.
    std::string next(28, '?');
    EXPECT_TRUE(decipherer.decipherInto(good, next));
    EXPECT_EQ(next, fromHex(kNistPlaintext).substr(0, 28)) << "after " << bad;
  }
}

TEST(IdentifierDeciphererTest, RefusesAnUnusableKeyWithTheCipherText) {
  for (const std::size_t length : {0u, 8u, 15u, 17u, 31u, 33u}) {
    const auto decipherer =
        util::IdentifierDecipherer::forKey({std::string(length, 'k'), nistIV()});
    // The error may be read only from a failed result, so an accepted key must end the test here.
    ASSERT_FALSE(decipherer.has_value()) << length;
    EXPECT_EQ(decipherer.error(), "aes: invalid key size " + std::to_string(length));
  }
}

}  // namespace
