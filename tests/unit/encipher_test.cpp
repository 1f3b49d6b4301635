/*
 * Checks the enciphering of a recipient list from plain lines to a configuration that the notifier
 * can load. Here splitPlainIdentifiers returns a bare list with no error path, so odd lines are
 * kept rather than refused. The following tests compare the JSON with a known AES result, decipher
 * it again through the notifier's reader, and try good and bad settings from a fake environment.
 * Where a function can fail, the tests look at its result before they use the value.
 */
#include "notifier/encipher.h"

#include <gtest/gtest.h>

#include "fake_environment.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "notifier/input_files.h"
#include "temp_dir.h"
#include "util/cryption.h"

namespace {

using Lines = std::vector<std::string>;

// Bypasses loadEncipherSettings, so a key of the wrong length reaches the enciphering unchecked.
// The vector runs from a0 upwards, one step per byte.
util::IdentifierCipher cipherWithKey(std::string key) {
  util::IdentifierCipher cipher{.keyText = std::move(key), .commonIV = {}};
  for (std::size_t i = 0; i < cipher.commonIV.size(); ++i) {
    cipher.commonIV[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  return cipher;
}

TEST(SplitPlainIdentifiersTest, OneIdentifierPerLineWithSurroundingWhiteSpaceDropped) {
  struct Case {
    std::string_view name;
    std::string_view input;
    Lines want;
  };
  // Only blanks, tabs and line ends around an identifier are dropped: "  oA\t" gives "oA", but "o
  // A" keeps its inner blank. Bytes that are not UTF-8, such as ff fe, pass through unchanged, and
  // a line with nothing left yields no entry.
  const Case cases[] = {
      {"empty input", "", {}},
      {"only line ends and blanks", "\n\r\n \t\n\n", {}},
      {"final line end", "oA\noB\n", {"oA", "oB"}},
      {"no final line end", "oA\noB", {"oA", "oB"}},
      {"CRLF", "oA\r\noB\r\n", {"oA", "oB"}},
      {"CRLF, last line without one", "oA\r\noB", {"oA", "oB"}},
      {"blank lines between and around", "\n\noA\n\n  \noB\n\n", {"oA", "oB"}},
      {"blanks and tabs around", "  oA\t\n\toB  \r\n", {"oA", "oB"}},
      {"inner blank kept", "o A\n", {"o A"}},
      {"order and duplicates kept", "oB\noA\noB\n", {"oB", "oA", "oB"}},
      {"non-ASCII bytes kept", "用户\n\xff\xfe\n", {"用户", "\xff\xfe"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notifier::splitPlainIdentifiers(c.input), c.want) << c.name;
  }
}

TEST(EncipheredConfigurationTest, WritesTheExactJsonWithLowercaseHex) {
  // NIST SP 800-38A F.3.13: the first CFB128-AES128 block, read the other way round.
  util::IdentifierCipher cipher{.keyText = {}, .commonIV = {}};
  const unsigned char key[] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                               0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  // Copies by size, since the array is not a C string.
  cipher.keyText.assign(reinterpret_cast<const char*>(key), sizeof key);
  for (std::size_t i = 0; i < cipher.commonIV.size(); ++i) {
    cipher.commonIV[i] = static_cast<std::uint8_t>(i);
  }
  const std::string plain = "\x6b\xc1\xbe\xe2\x2e\x40\x9f\x96\xe9\x3d\x7e\x11\x73\x93\x17\x2a";

  // Covers a full block, nothing, and a single byte. No padding is added, so the hex text is
  // exactly twice as long as the identifier: 32, 0 and 2 digits. The last equals the start of the
  // first because both begin from the same vector.
  const auto text = notifier::encipheredConfiguration({plain, "", plain.substr(0, 1)}, cipher);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, R"({"Pid":[{"Oid":"3b3fd92eb72dad20333449f8e83cfb4a"},{"Oid":""},{"Oid":"3b"}]})"
                   "\n");

  // No identifiers still make a complete document rather than an error.
  const auto empty = notifier::encipheredConfiguration({}, cipher);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "{\"Pid\":[]}\n");
}

// What notifier itself does with the file: load it, then decipher each Oid.
TEST(EncipheredConfigurationTest, NotifiersReaderAndDecryptGiveBackEveryIdentifier) {
  // Besides the one-byte and non-ASCII entries, lengths just below, at and above 16 bytes, and one
  // past 32, exercise partial and chained blocks.
  const Lines identifiers = {
      "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o",  // the shape of a real OpenID, 28 characters
      "x",
      std::string(15, 'a'),
      std::string(16, 'b'),
      std::string(17, 'c'),
      std::string(33, 'd'),
      "用户标识",
      "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o",  // a duplicate deciphers alike, wherever it stands
  };
  // Repeats the round trip for AES keys of 16, 24 and 32 bytes.
  for (const std::string& key : {std::string(16, 'k'), std::string(24, 'k'),
                                 std::string("k3y-for-tests-only-0123456789abc")}) {
    const util::IdentifierCipher cipher = cipherWithKey(key);
    const auto text = notifier::encipheredConfiguration(identifiers, cipher);
    ASSERT_TRUE(text.has_value()) << text.error();

    TempDir dir;
    notifier::JSONData loaded;
    const auto result = loaded.FromJSON(dir.write("conf.json", *text));
    ASSERT_TRUE(result.has_value()) << result.error();
    // Guards the indexing below: a shorter loaded list would otherwise be read past its end.
    ASSERT_EQ(loaded.Pid.size(), identifiers.size()) << key.size() << "-byte key";
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
      EXPECT_EQ(util::Decrypt(loaded.Pid[i].Oid, cipher), identifiers[i])
          << key.size() << "-byte key, entry " << i;
    }
    // Positions 0 and 7 hold the same identifier, and the shared vector makes their enciphered
    // texts equal too.
    EXPECT_EQ(loaded.Pid[0].Oid, loaded.Pid[7].Oid);
  }
}

// The size in the message is that of "short", five bytes.
TEST(EncipheredConfigurationTest, RefusesAnUnusableKey) {
  const auto text = notifier::encipheredConfiguration({"oA"}, cipherWithKey("short"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "aes: invalid key size 5");
}

TEST(LoadEncipherSettingsTest, NeedsOnlyAUsableKeyAndTheInitVector) {
  for (const std::size_t length : {16u, 24u, 32u}) {
    // With no other variable present, a success proves these two suffice. Two hex digits make one
    // byte, so 32 of them fill the vector up to index 15.
    const Environment environment = {{"NOTIFIER_IDENTIFIER_KEY", std::string(length, 'k')},
                                     {"NOTIFIER_IDENTIFIER_IV", std::string(32, 'f')}};
    const auto cipher = notifier::loadEncipherSettings(lookupIn(environment));
    ASSERT_TRUE(cipher.has_value()) << length << ": " << cipher.error();
    EXPECT_EQ(cipher->keyText.size(), length);
    EXPECT_EQ(cipher->commonIV[15], 0xff);
  }
}

TEST(LoadEncipherSettingsTest, RefusesABadKeyOrInitVectorNamingTheVariableNotTheValue) {
  const std::string goodIV = "000102030405060708090a0b0c0d0e0f";
  const std::string goodKey(32, 'k');
  struct Case {
    std::optional<std::string> key;  // nullopt: unset
    std::optional<std::string> iv;
    std::string_view wantStart;
  };
  // One variable is wrong in each row. The key with é shows that bytes are counted, not
  // characters: 16 characters, 17 bytes. For the vector, both non-hex text of the right length and
  // one digit too many are refused.
  const Case cases[] = {
      {std::nullopt, goodIV, "NOTIFIER_IDENTIFIER_KEY is not set"},
      {"", goodIV, "NOTIFIER_IDENTIFIER_KEY must be 16, 24 or 32 bytes, not 0"},
      {"secret-key-15-b", goodIV, "NOTIFIER_IDENTIFIER_KEY must be 16, 24 or 32 bytes, not 15"},
      {"secret-key-17-byt", goodIV, "NOTIFIER_IDENTIFIER_KEY must be 16, 24 or 32 bytes, not 17"},
      {"é-secret-key-16c", goodIV, "NOTIFIER_IDENTIFIER_KEY must be 16, 24 or 32 bytes, not 17"},
      {std::string(33, 's'), goodIV, "NOTIFIER_IDENTIFIER_KEY must be 16, 24 or 32 bytes, not 33"},
      {goodKey, std::nullopt, "NOTIFIER_IDENTIFIER_IV is not set"},
      {goodKey, "secretsecretsecretsecretsecret12", "NOTIFIER_IDENTIFIER_IV must be"},
      {goodKey, goodIV + "0", "NOTIFIER_IDENTIFIER_IV must be"},
  };
  for (const Case& c : cases) {
    Environment environment;
    // Leaving the entry out is what makes a variable unset; an empty string would count as set,
    // with length 0.
    if (c.key) environment["NOTIFIER_IDENTIFIER_KEY"] = *c.key;
    if (c.iv) environment["NOTIFIER_IDENTIFIER_IV"] = *c.iv;
    const auto cipher = notifier::loadEncipherSettings(lookupIn(environment));
    ASSERT_FALSE(cipher.has_value()) << c.wantStart;
    EXPECT_TRUE(cipher.error().starts_with(c.wantStart)) << cipher.error();
    // Looks for both values, so the message may not reveal the good one either.
    for (const auto& value : {c.key, c.iv}) {
      // An empty value must be passed over, because find would report it at position 0 of any
      // text.
      if (value && value->size() > 2) {
        EXPECT_EQ(cipher.error().find(*value), std::string::npos) << cipher.error();
      }
    }
  }
}

}  // namespace
