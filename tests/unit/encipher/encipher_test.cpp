/*
 * Follows identifiers from plain text to an enciphered configuration and back. The parser tests
 * cover how lines are split, numbered, flagged as unusual or refused. The configuration tests
 * check the JSON against a published AES vector, then load it with the notifier's own reader and
 * decipher it. The settings tests cover reading the key and initialization vector from a fake
 * environment. Errors come back in the result object, so the tests check for a value before they
 * use one.
 */
#include "notifier/encipher/encipher.h"

#include <gtest/gtest.h>

#include "fake_environment.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/input/input_files.h"
#include "temp_dir.h"
#include "util/cryption.h"

namespace {

using Lines = std::vector<std::string>;
using Numbers = std::vector<std::size_t>;
using namespace std::string_view_literals;

// Fills the initialization vector with a0, a1 and so on up from the first byte, so that its bytes
// differ from one another. The key is taken as it is, without a length check, which lets a test
// pass an unusable one.
util::IdentifierCipher cipherWithKey(std::string key) {
  util::IdentifierCipher cipher{.keyText = std::move(key), .commonIV = {}};
  for (std::size_t i = 0; i < cipher.commonIV.size(); ++i) {
    cipher.commonIV[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  return cipher;
}

TEST(EncipherInputTest, OneIdentifierPerLineWithSurroundingWhiteSpaceDropped) {
  struct Case {
    std::string_view name;
    std::string_view input;
    Lines want;
    Numbers wantUnusual;  // lines kept although not shaped like an OpenID
  };
  const Case cases[] = {
      {"empty input", "", {}, {}},
      {"only line ends and blanks", "\n\r\n \t\n\n", {}, {}},
      {"final line end", "oA\noB\n", {"oA", "oB"}, {1, 2}},
      {"no final line end", "oA\noB", {"oA", "oB"}, {1, 2}},
      {"CRLF", "oA\r\noB\r\n", {"oA", "oB"}, {1, 2}},
      {"CRLF, last line without one", "oA\r\noB", {"oA", "oB"}, {1, 2}},
      {"CRLF, last line's CR ends the input", "oA\r\noB\r", {"oA", "oB"}, {1, 2}},
      {"blank lines between and around", "\n\noA\n\n  \noB\n\n", {"oA", "oB"}, {3, 6}},
      {"blanks and tabs around", "  oA\t\n\toB  \r\n", {"oA", "oB"}, {1, 2}},
      {"order and duplicates kept", "oB\noA\noB\n", {"oB", "oA", "oB"}, {1, 2, 3}},
      {"well-formed non-ASCII kept", "用户\n", {"用户"}, {1}},
      {"byte-order mark at the start dropped",
       "\xEF\xBB\xBF"
       "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o\n",
       {"oUpF8uMuAJO_M2pxb1Q9zNjWeS6o"},
       {}},
      {"byte-order mark alone", "\xEF\xBB\xBF", {}, {}},
      {"byte-order mark further on kept",
       "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o\n\xEF\xBB\xBF"
       "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o\n",
       {"oUpF8uMuAJO_M2pxb1Q9zNjWeS6o",
        "\xEF\xBB\xBF"
        "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o"},
       {2}},
      {"shape: 28 of A-Z a-z 0-9 - _, white space around not counted",
       "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o\n"
       "\t-_09azAZ-_09azAZ-_09azAZ-_09 \r\n"
       "oUpF8uMuAJO_M2pxb1Q9zNjWeS6\n"      // 27
       "oUpF8uMuAJO_M2pxb1Q9zNjWeS6oo\n"    // 29
       "oUpF8uMuAJO.M2pxb1Q9zNjWeS6o\n"     // '.'
       "oUpF8uMuAJO+M2pxb1Q9zNjWeS6o\n"     // '+'
       "oUpF8uMuAJO\x7fM2pxb1Q9zNjWeS6o\n"  // a control character
       "éUpF8uMuAJO_M2pxb1Q9zNjWeS6\n",     // 28 bytes, 27 characters
       {"oUpF8uMuAJO_M2pxb1Q9zNjWeS6o", "-_09azAZ-_09azAZ-_09azAZ-_09",
        "oUpF8uMuAJO_M2pxb1Q9zNjWeS6", "oUpF8uMuAJO_M2pxb1Q9zNjWeS6oo",
        "oUpF8uMuAJO.M2pxb1Q9zNjWeS6o", "oUpF8uMuAJO+M2pxb1Q9zNjWeS6o",
        "oUpF8uMuAJO\x7fM2pxb1Q9zNjWeS6o", "éUpF8uMuAJO_M2pxb1Q9zNjWeS6"},
       {3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    const auto parsed = notifier::parsePlainIdentifiers(c.input);
    // Ends the test on a refusal, since the lines below read through the result.
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
    EXPECT_EQ(parsed->identifiers, c.want) << c.name;
    EXPECT_EQ(parsed->unusualLines, c.wantUnusual) << c.name;
  }
}

TEST(EncipherInputTest, RefusesTheWholeInputNamingTheFirstLineAtFault) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::size_t wantLine;
    std::string_view wantReason;  // a word of it
  };
  const Case cases[] = {
      {"CR-only line ends", "oA\roB\roC\r", 1, "carriage return"},
      {"CR-only after CRLF lines", "oA\r\n\r\noB\roC\r\n", 3, "carriage return"},
      {"two CRs before the LF", "oA\r\r\n", 1, "carriage return"},
      {"CR then a blank at the input's end", "oA\n\noB\r ", 3, "carriage return"},
      {"NUL", "oA\n\noB\0oC\n"sv, 3, "NUL"},
      {"NUL on an otherwise blank line", "oA\n \0\t\n"sv, 2, "NUL"},
      {"inner blank", "oA\n  o B  \n", 2, "blank or tab"},
      {"inner tab", "o\tA\r\n", 1, "blank or tab"},
      {"bytes of no UTF-8 sequence", "oA\n\xff\xfe\n", 2, "UTF-8"},
      {"overlong two-byte form", "\xC0\xAF\n", 1, "UTF-8"},
      {"overlong three-byte form", "oA\n\xE0\x80\xAFoB\n", 2, "UTF-8"},
      {"surrogate", "\xED\xA0\x80\n", 1, "UTF-8"},
      {"sequence cut short by the line end", "o\xE7\x94\noB\n", 1, "UTF-8"},
      {"sequence cut short by the input's end", "oA\no\xE7\x94", 2, "UTF-8"},
      {"the first fault, not a later one", "oA\n\xff\n\0\n"sv, 2, "UTF-8"},
      {"byte-order mark not counted as a line",
       "\xEF\xBB\xBF"
       "oA\no B\n",
       2, "blank or tab"},
  };
  for (const Case& c : cases) {
    const auto parsed = notifier::parsePlainIdentifiers(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    const std::string wantStart = "line " + std::to_string(c.wantLine) + ": ";
    EXPECT_TRUE(parsed.error().starts_with(wantStart)) << c.name << ": " << parsed.error();
    EXPECT_NE(parsed.error().find(c.wantReason), std::string::npos)
        << c.name << ": " << parsed.error();
    // The line may be an OpenID: none of its bytes are told back.
    EXPECT_EQ(parsed.error().find("oB"), std::string::npos) << c.name << ": " << parsed.error();
    EXPECT_EQ(parsed.error().find('\0'), std::string::npos) << c.name;
  }
}

// The list of warnings is bounded: no lines give none, up to ten lines give one each, and beyond
// that a single closing entry tells how many were left out.
TEST(EncipherInputTest, WarningsNameTheFirstTenUnusualLinesAndCountTheRest) {
  EXPECT_TRUE(notifier::unusualLineWarnings({}).empty());

  const Lines one = notifier::unusualLineWarnings({7});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].starts_with("line 7: not 28 letters, digits, - or _")) << one[0];

  // Covers the last count without a summary, the first with one, and a very large one: 10 lines
  // give 10 warnings, while 11 and 1000000 both give 11.
  for (const std::size_t count : {10u, 11u, 1000000u}) {
    Numbers lines(count);
    // Yields 5, 7, 9 and so on, so a warning that gave the index in the list instead of the line
    // number would not match.
    for (std::size_t i = 0; i < count; ++i) lines[i] = 2 * i + 5;
    const Lines warnings = notifier::unusualLineWarnings(lines);
    ASSERT_EQ(warnings.size(), count == 10 ? 10u : 11u) << count;
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_TRUE(warnings[i].starts_with("line " + std::to_string(lines[i]) + ": "))
          << count << ": " << warnings[i];
    }
    if (count > 10) {
      // The blank at the end separates singular from plural: 11 lines leave "1 more line ",
      // 1000000 leave "999990 more lines ".
      const std::string more =
          std::to_string(count - 10) + (count == 11 ? " more line " : " more lines ");
      EXPECT_NE(warnings[10].find(more), std::string::npos) << warnings[10];
    }
  }
}

TEST(EncipheredConfigurationTest, WritesTheExactJsonWithLowercaseHex) {
  // NIST SP 800-38A F.3.13: the first CFB128-AES128 block, read the other way round.
  util::IdentifierCipher cipher{.keyText = {}, .commonIV = {}};
  const unsigned char key[] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                               0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  // The length is passed explicitly because the key is raw bytes with no terminator.
  cipher.keyText.assign(reinterpret_cast<const char*>(key), sizeof key);
  for (std::size_t i = 0; i < cipher.commonIV.size(); ++i) {
    cipher.commonIV[i] = static_cast<std::uint8_t>(i);
  }
  const std::string plain = "\x6b\xc1\xbe\xe2\x2e\x40\x9f\x96\xe9\x3d\x7e\x11\x73\x93\x17\x2a";

  // CFB output is as long as its input, so 16 bytes become 32 hex digits, an empty identifier
  // stays empty and one byte becomes two digits. The vector is the same for each entry, which is
  // why the lone first byte gives "3b", just as the full block begins.
  const auto text = notifier::encipheredConfiguration({plain, "", plain.substr(0, 1)}, cipher);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, R"({"Pid":[{"Oid":"3b3fd92eb72dad20333449f8e83cfb4a"},{"Oid":""},{"Oid":"3b"}]})"
                   "\n");

  // An empty list is not an error here: it gives a well-formed configuration with an empty array,
  // still ended by a line feed.
  const auto empty = notifier::encipheredConfiguration({}, cipher);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "{\"Pid\":[]}\n");
}

// What notifier itself does with the file: load it, then decipher each Oid.
TEST(EncipheredConfigurationTest, NotifiersReaderAndDecryptGiveBackEveryIdentifier) {
  // The lengths 15, 16, 17 and 33 lie around the 16-byte AES block, where a slip in handling a
  // partial or following block would show.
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
  // The three keys are 16, 24 and 32 bytes long, one for each AES key size.
  for (const std::string& key : {std::string(16, 'k'), std::string(24, 'k'),
                                 std::string("k3y-for-tests-only-0123456789abc")}) {
    const util::IdentifierCipher cipher = cipherWithKey(key);
    const auto text = notifier::encipheredConfiguration(identifiers, cipher);
    ASSERT_TRUE(text.has_value()) << text.error();

    TempDir dir;
    notifier::JSONData loaded;
    const auto result = loaded.FromJSON(dir.write("conf.json", *text));
    ASSERT_TRUE(result.has_value()) << result.error();
    // Has to stop on a mismatch, because the loop and the comparison after it index the loaded
    // entries by the positions in identifiers.
    ASSERT_EQ(loaded.Pid.size(), identifiers.size()) << key.size() << "-byte key";
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
      EXPECT_EQ(util::Decrypt(loaded.Pid[i].Oid, cipher), identifiers[i])
          << key.size() << "-byte key, entry " << i;
    }
    // Entries 0 and 7 hold the same identifier. With one vector shared by all entries they
    // encipher to the same text, so repeats stay recognizable in the enciphered file.
    EXPECT_EQ(loaded.Pid[0].Oid, loaded.Pid[7].Oid);
  }
}

// The key length is caught by the enciphering itself, without loadEncipherSettings, and comes back
// as an error value.
TEST(EncipheredConfigurationTest, RefusesAnUnusableKey) {
  const auto text = notifier::encipheredConfiguration({"oA"}, cipherWithKey("short"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "aes: invalid key size 5");
}

TEST(LoadEncipherSettingsTest, NeedsOnlyAUsableKeyAndTheInitVector) {
  for (const std::size_t length : {16u, 24u, 32u}) {
    // Nothing but these two variables is set, so success shows that no other setting is demanded.
    // The 32 digits f decode to 16 bytes of ff, and checking byte 15 reaches the end of the
    // vector.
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
  // Each row spoils one variable and keeps the other good. Key lengths are counted in bytes:
  // "é-secret-key-16c" has 16 characters, but é takes two bytes, hence 17. The first faulty vector
  // has the right 32 characters but not hex digits; the second has 33 digits.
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
    // An unset variable is left out of the map rather than stored empty, as the two have different
    // messages: "is not set" against "not 0".
    if (c.key) environment["NOTIFIER_IDENTIFIER_KEY"] = *c.key;
    if (c.iv) environment["NOTIFIER_IDENTIFIER_IV"] = *c.iv;
    const auto cipher = notifier::loadEncipherSettings(lookupIn(environment));
    ASSERT_FALSE(cipher.has_value()) << c.wantStart;
    EXPECT_TRUE(cipher.error().starts_with(c.wantStart)) << cipher.error();
    for (const auto& value : {c.key, c.iv}) {
      // Skips the empty key: searching for an empty string succeeds in any message, so the check
      // below would fail for that row.
      if (value && value->size() > 2) {
        EXPECT_EQ(cipher.error().find(*value), std::string::npos) << cipher.error();
      }
    }
  }
}

}  // namespace
