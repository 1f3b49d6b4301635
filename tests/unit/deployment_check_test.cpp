/*
 * Writes small configuration and message files into a temporary directory and checks the verdict
 * and the wording that the two deployment checks give for them. Both tests are tables: a row's
 * content goes to a file named after the row, its path goes to the check, and the row's detail
 * need only occur somewhere in the resulting text.
 */
#include "notifier/deployment_check.h"

#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"

namespace {

using notifier::checkConfiguration;
using notifier::checkMessageFile;

// A configuration of `n` identifiers, none of them hexadecimal.
std::string malformedConfig(int n) {
  std::string text = R"({"Pid":[)";
  // Appended piece by piece: g++ 12 at -O3 wrongly reports -Wrestrict on a `const char* +
  // std::string` temporary here (it inlines that as an insert at position 0).
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    // "0g" has an even number of characters, so it is the letter g, not the length, that makes the
    // entry malformed.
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
  // Repeats are counted per identifier, not per surplus entry: ab three times and cd twice make 5
  // recipients with 2 listed more than once. Positions start at 1, and 12 malformed entries give
  // ten positions "and 2 more".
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
  };
  for (const Case& c : cases) {
    const notifier::CheckResult result = checkConfiguration(dir.write(c.name, c.config));
    EXPECT_EQ(result.ok, c.ok) << c.name << ": " << result.detail;
    EXPECT_NE(result.detail.find(c.detail), std::string::npos) << c.name << ": " << result.detail;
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
  // At most 500 bytes are sent. In the cut row 499 letters and a three-byte character make 502
  // bytes, so only the first byte of that character falls within the limit and the part to be sent
  // ends in an incomplete sequence.
  const Case cases[] = {
      {"short", "hello", true, "5 bytes would be sent, well-formed UTF-8"},
      {"longer than a read", std::string(600, 'a'), true,
       "500 bytes would be sent (the file has 600; the rest is never sent), well-formed UTF-8"},
      {"cut inside a character", std::string(499, 'a') + "\xe9\x80\x9a", false,
       "500 bytes would be sent (the file has 502; the rest is never sent), not well-formed"},
      {"empty", "", false, "gives no text"},
  };
  for (const Case& c : cases) {
    const notifier::CheckResult result = checkMessageFile(dir.write(c.name, c.content));
    EXPECT_EQ(result.ok, c.ok) << c.name << ": " << result.detail;
    EXPECT_NE(result.detail.find(c.detail), std::string::npos) << c.name << ": " << result.detail;
  }
}

}  // namespace
