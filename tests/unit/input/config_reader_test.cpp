// The streaming configuration reader where it could part from the whole-document reader
// (config_reference.h, the fuzz target's reference): keys repeated in one object, a fault after a
// value of the wrong kind, which of several faults is reported, and texts that span many chunks
// of a file.
#include "notifier/input/config_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config_reference.h"
#include "temp_dir.h"

namespace {

using notifier::kMaxConfigNesting;

// Keeps what the reader hands out, as the record does.
class ListSink final : public notifier::RecipientSink {
 public:
  void add(std::string_view oid) override { oids.emplace_back(oid); }
  void clear() override { oids.clear(); }
  std::vector<std::string> oids;
};

struct Read {
  std::expected<void, std::string> result;
  std::vector<std::string> oids;
};

Read readText(std::string_view text) {
  ListSink sink;
  auto result = notifier::readConfigurationText(text, "conf.json", sink);
  return {std::move(result), std::move(sink.oids)};
}

Read readFile(const TempDir& dir, std::string_view text) {
  const std::string path = dir.write("conf.json", text);
  ListSink sink;
  auto result = notifier::readConfiguration(path, sink);
  return {std::move(result), std::move(sink.oids)};
}

// What the whole-document reader made of `text`, read as the file `path`.
Read readByReference(std::string_view text, std::string_view path) {
  Read read;
  read.result = reference::readConfigurationText(text, path, read.oids);
  return read;
}

std::string repeat(std::string_view part, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text.append(part);
  return text;
}

std::string outcome(const Read& read) {
  return read.result ? std::string("loaded") : read.result.error();
}

struct Case {
  std::string_view name;
  std::string text;
  std::string failure;  // empty: loads
  std::vector<std::string> oids;
};

void expectCases(const std::vector<Case>& cases) {
  TempDir dir;
  for (const Case& c : cases) {
    const std::string expected = c.failure.empty() ? "loaded" : c.failure;
    const Read fromText = readText(c.text);
    EXPECT_EQ(outcome(fromText), expected) << c.name;
    EXPECT_EQ(fromText.oids, c.oids) << c.name;
    // From a file, read in chunks (and again when malformed): the same result, naming the file.
    const Read fromFile = readFile(dir, c.text);
    const std::string path = dir.path("conf.json");
    EXPECT_EQ(outcome(fromFile), c.failure.empty() ? expected : path + c.failure.substr(9))
        << c.name << " (file)";
    EXPECT_EQ(fromFile.oids, c.oids) << c.name << " (file)";
    const Read byReference = readByReference(c.text, "conf.json");
    EXPECT_EQ(outcome(byReference), expected) << c.name << " (reference)";
    EXPECT_EQ(byReference.oids, c.oids) << c.name << " (reference)";
  }
}

TEST(ReadConfigurationTest, WhereAFieldIsNamedTwiceTheLaterMemberWins) {
  expectCases({
      {"Pid twice: the later list",
       R"({"Pid":[{"Oid":"a"}],"x":1,"Pid":[{"Oid":"b"}]})",
       "",
       {"b"}},
      {"Pid then null", R"({"Pid":[{"Oid":"a"}],"pid":null})", "", {}},
      {"spellings interleaved",
       R"({"Pid":[{"Oid":"a"}],"pid":[{"Oid":"b"}],"Pid":[{"Oid":"c"}]})",
       "",
       {"c"}},
      {"escaped keys", R"({"P\u0069d":[{"\u004fid":"q"}],"P\u0049D":null,"Pid":[]})", "", {}},
      {"Oid twice: the later", R"({"Pid":[{"Oid":"a","oid":"b"}]})", "", {"b"}},
      {"Oid then null", R"({"Pid":[{"Oid":"a","Oid":null}]})", "", {""}},
      // Reading stops at the first value of the wrong kind, whatever a later member would give.
      {"a faulty Pid, then a good one",
       R"({"Pid":5,"Pid":[{"Oid":"a"}]})",
       "conf.json: Pid is number, not an array",
       {}},
      {"a fault in an earlier list",
       R"({"Pid":[{"Oid":"a"},{"Oid":5}],"pid":[{"Oid":"b"}]})",
       "conf.json: Pid element 2 Oid is number, not a string",
       {"a", ""}},
      {"a fault in a later list",
       R"({"pid":[{"Oid":"a"}],"Pid":[1],"pid":[{"Oid":"b"}]})",
       "conf.json: Pid element 1 is number, not an object",
       {""}},
      {"a faulty Oid, then a good one",
       R"({"Pid":[{"Oid":5,"Oid":"a"}]})",
       "conf.json: Pid element 1 Oid is number, not a string",
       {""}},
      // The entry keeps the identifier that an earlier member gave it.
      {"a faulty later Oid",
       R"({"Pid":[{"Oid":"a","oid":5},{"Oid":"c"}]})",
       "conf.json: Pid element 1 Oid is number, not a string",
       {"a"}},
  });
}

TEST(ReadConfigurationTest, AfterAWrongKindTheRestMustStillBeWellFormed) {
  const std::string stopped = R"({"Pid":[{"Oid":"a"},5,{"Oid":"c"}])";
  const std::string deep = repeat("[", kMaxConfigNesting + 1) + repeat("]", kMaxConfigNesting + 1);
  expectCases({
      {"wrong kind alone",
       stopped + "}",
       "conf.json: Pid element 2 is number, not an object",
       {"a", ""}},
      {"wrong kind, then a syntax error",
       stopped + ",}",
       "conf.json is not well-formed JSON: parse error at line 1, column 36: syntax error while "
       "parsing object key - unexpected '}'; expected string literal",
       {}},
      {"wrong kind, then a second value",
       stopped + "} {}",
       "conf.json is not well-formed JSON: parse error at line 1, column 37: syntax error while "
       "parsing value - unexpected '{'; expected end of input",
       {}},
      {"wrong kind, then nesting too deep",
       stopped + R"(,"x":)" + deep + "}",
       "conf.json nests arrays and objects deeper than 512 levels",
       {}},
      {"wrong kind, then a NUL byte",
       stopped + "}" + std::string(1, '\0'),
       "conf.json is not well-formed JSON: it holds a NUL byte",
       {}},
      {"top level of the wrong kind, then a syntax error",
       R"([{"Oid":"a"}] [)",
       "conf.json is not well-formed JSON: parse error at line 1, column 15: syntax error while "
       "parsing value - unexpected '['; expected end of input",
       {}},
  });
}

TEST(ReadConfigurationTest, OfSeveralFaultsTheSameOneIsReportedAsBefore) {
  const std::string open = repeat("[", kMaxConfigNesting + 1);
  const std::string nul(1, '\0');
  expectCases({
      {"a byte-order mark before everything",
       "\xEF\xBB\xBF" + open + nul,
       "conf.json starts with a byte-order mark",
       {}},
      {"a NUL byte after a syntax error",
       R"({"Pid":[,]})" + nul,
       "conf.json is not well-formed JSON: it holds a NUL byte",
       {}},
      {"a NUL byte after deep nesting",
       open + nul,
       "conf.json is not well-formed JSON: it holds a NUL byte",
       {}},
      {"deep nesting after a syntax error",
       R"({"Pid":[,],"x":)" + open,
       "conf.json nests arrays and objects deeper than 512 levels",
       {}},
      // The parser stops at the raw line feed in the string; the string, and so the text, goes
      // on to the next quotation mark, and the brackets after it count.
      {"deep nesting after a broken string",
       "[\"a\nb\"," + open,
       "conf.json nests arrays and objects deeper than 512 levels",
       {}},
      {"brackets in a string that never ends",
       "[\"a" + open,
       "conf.json is not well-formed JSON: parse error at line 1, column 517: syntax error while "
       "parsing value - invalid string: missing closing quote",
       {}},
      {"a text of white space only",
       " \n",
       "conf.json is not well-formed JSON: parse error at line 2, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal",
       {}},
  });
}

// A configuration of `count` entries whose identifiers use escapes and are of varied lengths, so
// that chunk boundaries fall everywhere in them, behind `indent` blanks.
std::string manyEntries(std::size_t count, std::size_t indent, std::vector<std::string>& oids) {
  std::string text(indent, ' ');
  text += R"({"Pid":[)";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string digits = std::to_string(i * 7919);
    if (i > 0) text += ",\n ";
    text += R"({"x":[1,{"Oid":0}],"Oid":"\u0041)" + digits + repeat("\\\"", i % 5) + R"("})";
    oids.push_back("A" + digits + repeat("\"", i % 5));
  }
  text += "]}";
  return text;
}

TEST(ReadConfigurationTest, AFileOfManyChunksReadsAsItsTextDoes) {
  TempDir dir;
  for (const std::size_t indent : {0u, 1u, 5u}) {
    std::vector<std::string> oids;
    const std::string text = manyEntries(4500, indent, oids);
    ASSERT_GT(text.size(), 3u * 64 * 1024);
    const Read read = readFile(dir, text);
    EXPECT_EQ(outcome(read), "loaded") << indent;
    EXPECT_EQ(read.oids, oids) << indent;

    // Faults far into the file: each one reported as the whole-document reader reported it.
    const std::string path = dir.path("conf.json");
    const std::string faulty[] = {
        text.substr(0, text.size() - 1),
        text.substr(0, 64 * 1024) + std::string(1, '\0') + text.substr(64 * 1024),
        text.substr(0, text.size() - 2) + R"(,{"Oid":[]}]})",
        text.substr(0, text.size() - 2) + "]," + repeat("{\"a\":", 600) + "]}",
        text + R"({"Pid":[]})",
    };
    for (const std::string& f : faulty) {
      const Read fromFile = readFile(dir, f);
      const Read expected = readByReference(f, path);
      EXPECT_EQ(outcome(fromFile), outcome(expected)) << indent;
      EXPECT_EQ(fromFile.oids, expected.oids) << indent << ": " << outcome(expected);
    }
  }
}

}  // namespace
