/*
 * Writes small files into a temporary directory and checks what two readers make of them.
 * readMessage hands back plain text and no error, so a source it cannot read shows as an empty
 * string. JSONData::FromJSON reports success or an error text and also fills Pid, so its cases
 * look at both. oids() flattens Pid for that comparison; an entry whose Oid is missing or null
 * shows there as an empty string.
 */
#include "notifier/input/input_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using notifier::JSONData;
using notifier::readMessage;

// The limit counts bytes, not characters: `cut` is 498 + 6 = 504 bytes long, so the expected 500
// end in an incomplete UTF-8 character.
TEST(ReadMessageTest, TakesAtMostTheFirst500BytesAsTheyStand) {
  TempDir dir;
  const std::string chinese = "通知";  // 6 bytes
  // 498 bytes, then a 3-byte character that spans the 500th byte: it is cut after two bytes.
  const std::string cut = std::string(498, 'a') + "通知";
  struct Case {
    std::string name;
    std::string content;
    std::string expected;
  };
  // The text with a NUL is built with its length, 8; without it the string would end at the NUL,
  // after three bytes.
  const Case cases[] = {
      {"short", "hello\n", "hello\n"},
      {"exactly500", std::string(500, 'x'), std::string(500, 'x')},
      {"longer", std::string(500, 'y') + "z", std::string(500, 'y')},
      {"cutCharacter", cut, cut.substr(0, 500)},
      {"nulAndBlanks", std::string("  a\0b \r\n", 8), std::string("  a\0b \r\n", 8)},
      {"chinese", chinese, chinese},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readMessage(dir.write(c.name, c.content)), c.expected) << c.name;
  }
}

TEST(ReadMessageTest, UnreadableSourcesGiveAnEmptyText) {
  TempDir dir;
  // A blocking open of a FIFO for reading waits for a writer, so a reader that waited would hang
  // this test instead of failing it.
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(readMessage(dir.path("missing")), "");
  EXPECT_EQ(readMessage(dir.path("")), "") << "a directory";
  EXPECT_EQ(readMessage(dir.path("fifo")), "") << "a FIFO nobody writes to";
}

std::vector<std::string> oids(const JSONData& data) {
  std::vector<std::string> result;
  for (const JSONData::Entry& entry : data.Pid) result.push_back(entry.Oid);
  return result;
}

struct ConfigCase {
  std::string_view name;
  std::string content;
  bool succeeds;
  // Checked for failing cases too: what the record still holds after the error.
  std::vector<std::string> expected;
};

// Failures differ in what they leave in Pid. Text that does not parse leaves nothing, even when
// the error stands behind a complete Pid, as with the trailing x or with 1e400, which is beyond a
// double. An Oid or element of the wrong kind stops the loading where it stands: for the Oids "a",
// 5, "c" the record ends as "a" and an empty entry, and "c" is not loaded.
TEST(FromJSONTest, LoadsWhatEachKindOfValueGives) {
  const ConfigCase cases[] = {
      {"two entries", R"({"Pid":[{"Oid":"0a1B"},{"Oid":"ff"}]})", true, {"0a1B", "ff"}},
      {"keys in other letter cases",
       "{\"pid\":\n [ {\"OID\":\"ab\"}, {\"oId\":\"cd\"} ]\n}",
       true,
       {"ab", "cd"}},
      {"escapes decoded", R"({"Pid":[{"Oid":"a\u0062\"\\"}]})", true, {"ab\"\\"}},
      {"other keys passed over",
       R"({"x":{"Pid":1},"Pid":[{"n":[1,{}],"Oid":"ab"}],"y":[]})",
       true,
       {"ab"}},
      {"top-level null", "null", true, {}},
      {"no Pid", R"({"pids":[{"Oid":"ab"}]})", true, {}},
      {"Pid null", R"({"Pid":null})", true, {}},
      {"Pid empty", R"({"Pid":[]})", true, {}},
      {"null element", R"({"Pid":[{"Oid":"a"},null,{"Oid":"c"}]})", true, {"a", "", "c"}},
      {"element without Oid", R"({"Pid":[{"oi":"a"},{}]})", true, {"", ""}},
      {"Oid null", R"({"Pid":[{"Oid":null},{"Oid":"b"}]})", true, {"", "b"}},
      {"white space around", " \t\r\n{\"Pid\":[{\"Oid\":\"a\"}]}\n\n  ", true, {"a"}},
      {"top-level array", R"([{"Oid":"a"}])", false, {}},
      {"top-level string", R"("Pid")", false, {}},
      {"top-level number", "12", false, {}},
      {"top-level true", "true", false, {}},
      {"Pid object", R"({"Pid":{"Oid":"a"}})", false, {}},
      {"Pid string", R"({"Pid":"a"})", false, {}},
      {"Pid number", R"({"Pid":3})", false, {}},
      {"Pid false", R"({"Pid":false})", false, {}},
      {"second Oid a number", R"({"Pid":[{"Oid":"a"},{"Oid":5},{"Oid":"c"}]})", false, {"a", ""}},
      {"Oid true", R"({"Pid":[{"Oid":true}]})", false, {""}},
      {"Oid object", R"({"Pid":[{"Oid":"a"},{"Oid":{}}]})", false, {"a", ""}},
      {"Oid array", R"({"Pid":[{"Oid":[]}]})", false, {""}},
      {"element an array", R"({"Pid":[{"Oid":"a"},[],{"Oid":"c"}]})", false, {"a", ""}},
      {"element a string", R"({"Pid":["a"]})", false, {""}},
      {"element a number", R"({"Pid":[{"Oid":"a"},1]})", false, {"a", ""}},
      {"element true", R"({"Pid":[true,{"Oid":"b"}]})", false, {""}},
      {"byte-order mark", "\xEF\xBB\xBF{\"Pid\":[{\"Oid\":\"a\"}]}", false, {}},
      {"trailing character", R"({"Pid":[{"Oid":"a"}]}x)", false, {}},
      {"second value", R"({"Pid":[{"Oid":"a"}]} {})", false, {}},
      {"NUL behind the value", std::string("{\"Pid\":[{\"Oid\":\"a\"}]}\0x", 23), false, {}},
      {"empty file", "", false, {}},
      {"syntax error", R"({"Pid":[{"Oid":"a"},]})", false, {}},
      {"number out of range", R"({"Pid":[{"Oid":"a"}],"n":1e400})", false, {}},
  };
  TempDir dir;
  for (const ConfigCase& c : cases) {
    // A new record for each case, so that no entry of an earlier one can show up in the
    // comparison.
    JSONData data;
    const auto result = data.FromJSON(dir.write("conf.json", c.content));
    EXPECT_EQ(result.has_value(), c.succeeds) << c.name;
    EXPECT_EQ(oids(data), c.expected) << c.name;
    if (!c.succeeds) {
      EXPECT_FALSE(result.error().empty()) << c.name;
    }
  }
}

TEST(FromJSONTest, AFileThatCannotBeReadFailsWithTheRecordEmpty) {
  TempDir dir;
  for (const std::string& path : {dir.path("missing.json"), dir.path("")}) {
    JSONData data;
    const auto result = data.FromJSON(path);
    // Must stop here on success, since error() below may be read only when there is no value.
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_NE(result.error().find(path), std::string::npos) << result.error();
    EXPECT_TRUE(data.Pid.empty());
  }
}

}  // namespace
