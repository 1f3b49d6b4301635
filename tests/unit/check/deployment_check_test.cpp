/*
 * Writes small files, gives them to the checks of the configuration, the identifier key and the
 * message, and compares the verdict and a fragment of the detail text. The key check works from
 * the findings of the configuration check, so the configuration is checked first, with the same
 * cipher. The message check stands on its own.
 */
#include "notifier/check/deployment_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/cryption.h"

#include "temp_dir.h"

namespace {

using notifier::checkConfiguration;
using notifier::checkIdentifierKey;
using notifier::checkMessageFile;

// The test list is enciphered with this key and deciphered again in the first key case. Its 32
// bytes are what that case's text reports as AES-256.
const util::IdentifierCipher kCipher{std::string(32, 'k'), {}};

// A configuration of `n` identifiers, none of them hexadecimal.
std::string malformedConfig(int n) {
  std::string text = R"({"Pid":[)";
  // Appended piece by piece: g++ 12 at -O3 wrongly reports -Wrestrict on a `const char* +
  // std::string` temporary here (it inlines that as an insert at position 0).
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    // The length is even, so only the letter g makes this identifier malformed; the "one
    // malformed" case covers an odd length instead.
    text += R"({"Oid":"0g"})";
  }
  return text + "]}";
}

TEST(DeploymentCheckTest, ConfigurationLineCountsAndPlacesItsFaults) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string config;
    bool ok;
    std::string detail;
  };
  // Repeats are counted by identifier, not by surplus entry: ab, AB and Ab are one, the two cd
  // another, so five entries give 2. Positions start at 1, and of twelve malformed ones ten are
  // listed and the other 2 only counted. A null entry, an entry without an Oid and an empty Oid
  // are all reported as empty.
  const Case cases[] = {
      {"one recipient", R"({"Pid":[{"Oid":"00"}]})", true, "1 recipient"},
      {"the same identifier in either letter case",
       R"({"pid":[{"oid":"ab"},{"Oid":"AB"},{"Oid":"Ab"},{"Oid":"cd"},{"Oid":"cd"}]})", true,
       "5 recipients, 2 are listed more than once"},
      {"nobody", R"({"Pid":[]})", false, "lists no recipients"},
      {"malformed, listed up to ten", malformedConfig(12), false,
       "positions 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 2 more"},
      {"one malformed", R"({"Pid":[{"Oid":"00"},{"Oid":"0"}]})", false, "position 2"},
      {"not loaded", R"({"Pid":[{"Oid":1}]})", false, "not loaded: "},
      {"empty identifiers", R"({"Pid":[null,{},{"Oid":""},{"Oid":"00"}]})", false,
       "4 recipients; empty, so posted to an empty recipient: positions 1, 2, 3"},
  };
  for (const Case& c : cases) {
    const notifier::CheckResult result =
        checkConfiguration(dir.write(c.name, c.config), kCipher).line;
    EXPECT_EQ(result.ok, c.ok) << c.name << ": " << result.detail;
    EXPECT_NE(result.detail.find(c.detail), std::string::npos) << c.name << ": " << result.detail;
  }
}

// The identifiers of a list enciphered under `cipher`, as a configuration file.
std::string configFor(const std::vector<std::string>& openIds,
                      const util::IdentifierCipher& cipher) {
  std::string text = R"({"Pid":[)";
  for (const std::string& openId : openIds) {
    // Only the first entry finds the opening bracket at the end of the text; later ones follow a
    // closing brace and need the comma.
    if (text.back() != '[') text += ',';
    text.append(R"({"Oid":")")
        .append(util::encipherIdentifier(openId, cipher).value())
        .append("\"}");
  }
  return text + "]}";
}

TEST(DeploymentCheckTest, KeyLineFailsWhenMostIdentifiersDoNotDecipherToAnOpenId) {
  TempDir dir;
  // The first two have the 28 characters of an OpenID and the third has 9, so even the right key
  // leaves 1 of 3 not matching the form, and the key line must still pass.
  const std::vector<std::string> openIds = {"oUpF8uMuAJO_M2pxb1Q9zNjWeS6o",
                                            "o6_bmjrPTlm6_2sgVt7hMZOPfL2M", "oShortOne"};
  const std::string path = dir.write("conf.json", configFor(openIds, kCipher));
  // Only the first byte of the IV differs from the cipher that wrote the list, and that must be
  // enough for all 3 to miss the form.
  util::IdentifierCipher otherIV = kCipher;
  otherIV.commonIV[0] = 1;
  const util::IdentifierCipher otherKey{std::string(32, 'x'), {}};
  const util::IdentifierCipher shortKey{"short", {}};
  struct Case {
    std::string name;
    util::IdentifierCipher cipher;
    bool ok;
    std::string detail;
  };
  const Case cases[] = {
      {"the right key and IV", kCipher, true,
       "32 bytes (AES-256); 1 of 3 identifiers do not decipher to the form of an OpenID"},
      {"a wrong IV", otherIV, false,
       "3 of 3 identifiers do not decipher to the form of an OpenID "
       "(28 letters, digits, - or _): the key or IV is probably wrong"},
      {"a wrong key", otherKey, false, "the key or IV is probably wrong"},
      {"a key of a bad length", shortKey, false, "5 bytes; an AES key has 16, 24 or 32"},
  };
  for (const Case& c : cases) {
    const notifier::ConfigurationFindings findings = checkConfiguration(path, c.cipher);
    // The configuration line must pass under every cipher here, even the 5-byte key: a bad key is
    // for the key line alone to report.
    EXPECT_TRUE(findings.line.ok) << c.name << ": " << findings.line.detail;
    const notifier::CheckResult result = checkIdentifierKey(c.cipher.keyText, findings);
    EXPECT_EQ(result.ok, c.ok) << c.name << ": " << result.detail;
    EXPECT_NE(result.detail.find(c.detail), std::string::npos) << c.name << ": " << result.detail;
    // The detail may count identifiers but must not quote an OpenID, not even the short one that
    // the right key deciphers and the form rejects.
    for (const std::string& openId : openIds) {
      EXPECT_EQ(result.detail.find(openId), std::string::npos) << c.name;
    }
  }
}

TEST(DeploymentCheckTest, MessageLineSaysWhatARunWouldSend) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    bool ok;
    std::string detail;
  };
  // A run sends at most 500 bytes. In the cut case 499 letters and a three-byte character make
  // 502, so the part sent ends in a lone lead byte and is not well-formed, though the whole file
  // is.
  const Case cases[] = {
      {"short", "hello", true, "5 bytes would be sent, well-formed UTF-8"},
      {"longer than a read", std::string(600, 'a'), true,
       "500 bytes would be sent (the file has 600; the rest is never sent), well-formed UTF-8"},
      {"cut inside a character", std::string(499, 'a') + "\xe9\x80\x9a", false,
       "500 bytes would be sent (the file has 502; the rest is never sent), not well-formed"},
      {"empty", "", false, "is empty: every recipient would get an empty message"},
  };
  for (const Case& c : cases) {
    const notifier::CheckResult result = checkMessageFile(dir.write(c.name, c.content));
    EXPECT_EQ(result.ok, c.ok) << c.name << ": " << result.detail;
    EXPECT_NE(result.detail.find(c.detail), std::string::npos) << c.name << ": " << result.detail;
  }
}

}  // namespace
