// The input files under hostile content and odd kinds of file: nesting deep enough to exhaust the
// stack, files that never end, FIFOs with and without a writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "notifier/input/input_files.h"
#include "temp_dir.h"

namespace {

using notifier::JSONData;
using notifier::kMaxConfigNesting;

std::string repeat(std::string_view part, std::size_t times) {
  std::string text;
  text.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) text.append(part);
  return text;
}

// `levels` arrays nested inside each other.
std::string nestedArrays(std::size_t levels) {
  return repeat("[", levels) + repeat("]", levels);
}

// `levels` objects nested inside each other, each holding the next under the key "a".
std::string nestedObjects(std::size_t levels) {
  return repeat(R"({"a":)", levels - 1) + "{}" + repeat("}", levels - 1);
}

std::vector<std::string> oids(const JSONData& data) {
  std::vector<std::string> result;
  for (const JSONData::Entry& entry : data.Pid) result.push_back(entry.Oid);
  return result;
}

TEST(FromJSONFaultTest, NestingBeyondTheLimitIsRefusedWholeAndNeverCrashes) {
  // A deep value in front of "Pid" makes the top object grow after it is read, which copies the
  // deep value: without the limit 100,000 levels overflowed the stack there.
  const std::size_t deep = 100'000;
  const std::size_t over = kMaxConfigNesting + 1;
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"arrays at the top level", nestedArrays(deep)},
      {"arrays as the Pid value", R"({"Pid":)" + nestedArrays(deep) + "}"},
      {"arrays as an Oid value", R"({"Pid":[{"Oid":)" + nestedArrays(deep) + "}]}"},
      {"objects in a key passed over", R"({"x":)" + nestedObjects(deep) + R"(,"Pid":[]})"},
      {"arrays in a key passed over", R"({"x":)" + nestedArrays(deep) + R"(,"Pid":[]})"},
      {"one level over the limit", R"({"x":)" + nestedArrays(over - 1) + R"(,"Pid":[]})"},
      {"never closed", repeat("[", deep)},
  };
  for (const Case& c : cases) {
    JSONData data;
    const auto result = data.FromJSONText(c.text, "conf.json");
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().find("nests arrays and objects deeper than"), std::string::npos)
        << c.name << ": " << result.error();
    EXPECT_TRUE(data.Pid.empty()) << c.name;
  }
}

TEST(FromJSONFaultTest, NestingUpToTheLimitLoadsAndSurvivesTheCopy) {
  const std::string pid = R"("Pid":[{"Oid":"ab"},{"Oid":"cd"}])";
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"arrays", R"({"x":)" + nestedArrays(kMaxConfigNesting - 1) + "," + pid + "}"},
      {"objects", R"({"x":)" + nestedObjects(kMaxConfigNesting - 1) + "," + pid + "}"},
      // Brackets inside strings are text, not nesting.
      {"brackets in strings",
       R"({"x":")" + repeat("[{", 100'000) + R"(\"[","y\\":"}",)" + pid + "}"},
  };
  for (const Case& c : cases) {
    JSONData data;
    const auto result = data.FromJSONText(c.text, "conf.json");
    EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_EQ(oids(data), (std::vector<std::string>{"ab", "cd"})) << c.name;
  }
}

TEST(FromJSONFaultTest, FromJSONLoadsAFileAsFromJSONTextLoadsItsBytes) {
  TempDir dir;
  const std::string texts[] = {
      R"({"Pid":[{"Oid":"0a"},null,{"Oid":"b"}]})",
      R"({"Pid":[{"Oid":"a"},{"Oid":5},{"Oid":"c"}]})",
      "\xEF\xBB\xBFnull",
      R"({"Pid":[]} x)",
      "",
  };
  for (const std::string& text : texts) {
    const std::string path = dir.write("conf.json", text);
    JSONData fromFile;
    JSONData fromText;
    const auto fileResult = fromFile.FromJSON(path);
    const auto textResult = fromText.FromJSONText(text, path);
    EXPECT_EQ(fileResult, textResult) << text;
    EXPECT_EQ(oids(fromFile), oids(fromText)) << text;
  }
}

// A writer that keeps a FIFO open for as long as it lives, having written `content` into it.
class FifoWriter {
 public:
  FifoWriter(const std::string& path, std::string_view content)
      : fd_(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ >= 0 && !content.empty()) {
      written_ =
          ::write(fd_, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    }
  }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;
  ~FifoWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok(std::string_view content) const { return fd_ >= 0 && (content.empty() || written_); }

 private:
  int fd_;
  bool written_ = false;
};

TEST(FromJSONFaultTest, OnlyARegularFileIsAConfiguration) {
  TempDir dir;
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string json = R"({"Pid":[{"Oid":"ab"}]})";

  // /dev/zero never ends: read whole, it used to run until memory ran out.
  for (const std::string& path : {std::string("/dev/zero"), dir.path(""), fifo}) {
    JSONData data;
    const auto result = data.FromJSON(path);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_NE(result.error().find(path), std::string::npos) << result.error();
    EXPECT_TRUE(data.Pid.empty()) << path;
  }
  for (const std::string& content : {std::string(), json}) {
    const FifoWriter writer(fifo, content);
    ASSERT_TRUE(writer.ok(content));
    JSONData data;
    EXPECT_FALSE(data.FromJSON(fifo).has_value()) << "FIFO with a writer, content: " << content;
    EXPECT_TRUE(data.Pid.empty());
  }
}

TEST(ReadMessageFaultTest, AFifoWithAWriterGivesWhatIsWaitingAndNeverWaits) {
  TempDir dir;
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& content :
       {std::string(), std::string("notice\n"), std::string(notifier::kMessageReadSize + 1, 'x')}) {
    const FifoWriter writer(fifo, content);
    ASSERT_TRUE(writer.ok(content));
    EXPECT_EQ(notifier::readMessage(fifo), content.substr(0, notifier::kMessageReadSize))
        << "waiting: " << content.size() << " bytes";
  }
  EXPECT_EQ(notifier::readMessage("/dev/zero"), std::string(notifier::kMessageReadSize, '\0'));
}

}  // namespace
