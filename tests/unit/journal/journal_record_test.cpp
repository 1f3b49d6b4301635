/*
 * Holds renderJournalLine and parseJournalLine to fixed journal text. Records are rendered and
 * compared with lines written out by hand, and the same lines are parsed back into equal records,
 * so the two functions can't drift together unnoticed. Further tests give the parser lines with
 * extra or absent members that still read, and malformed lines with the reason expected for each.
 * The last test sends over-long, invalid and control bytes through rendering and then parsing. The
 * tests share just constants and can run in any order.
 */
#include "notifier/journal/journal_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using notifier::JournalRecord;
using notifier::JournalTime;

// 2026-12-16T10:00:00.000Z
const JournalTime kTen{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 10h};
// Meets the identity rule of 64 lowercase hexadecimal digits; the refused cases further down break
// it with 64 'A's and with 63 'a's.
const std::string kIdentity(64, 'a');

// Member order and number format count here, because the rendering is compared byte for byte. An
// errcode of nullopt leaves its member out altogether, while "uncertain" is written even when it
// is false. EndRecord and StoppedRecord both carry "record":"end", so reading them back as the
// right type depends on their other members, such as "stopped".
TEST(JournalRecordTest, RendersEachRecordAsOneLineAndReadsItBack) {
  struct Case {
    JournalRecord record;
    // Holds the line without its newline, which the loop adds for rendering and leaves off for
    // parsing.
    std::string line;
  };
  // Times are offsets from kTen: 1500ms gives 10:00:01.500Z. Reserved ranges include both ends, so
  // [[4,4],[6,260]] is 1 + 255 = 256 positions. Some texts need the j delimiter, as a raw string
  // without one would end at the bracket and quote after "48 hours".
  const Case cases[] = {
      {notifier::RunRecord{.kind = notifier::RunKind::kSend,
                           .identity = kIdentity,
                           .started = kTen + 123ms,
                           .recipients = 1000,
                           .concurrency = 8},
       R"({"record":"run","kind":"send","identity":")" + kIdentity +
           R"(","started":"2026-12-16T10:00:00.123Z","recipients":1000,"concurrency":8})"},
      {notifier::RunRecord{.kind = notifier::RunKind::kRetryFailed,
                           .identity = kIdentity,
                           .started = kTen,
                           .recipients = 0,
                           .concurrency = 1},
       R"({"record":"run","kind":"retry-failed","identity":")" + kIdentity +
           R"(","started":"2026-12-16T10:00:00.000Z","recipients":0,"concurrency":1})"},
      {notifier::StartedRecord{.recipient = 7, .time = kTen + 1s},
       R"({"record":"started","recipient":7,"time":"2026-12-16T10:00:01.000Z"})"},
      {notifier::DeliveredRecord{.recipient = 7, .attempts = 2, .time = kTen + 1500ms},
       R"({"record":"delivered","recipient":7,"attempts":2,"time":"2026-12-16T10:00:01.500Z"})"},
      {notifier::FailedRecord{.recipient = 3,
                              .attempts = 1,
                              .cause = "errcode 45015 (not written within 48 hours)",
                              .errcode = 45015,
                              .retryable = false,
                              .time = kTen + 2s},
       R"j({"record":"failed","recipient":3,"attempts":1,"cause":"errcode 45015 (not written )j"
       R"j(within 48 hours)","errcode":45015,"retryable":false,"uncertain":false,)j"
       R"j("time":"2026-12-16T10:00:02.000Z"})j"},
      {notifier::FailedRecord{.recipient = 4,
                              .attempts = 0,
                              .cause = "token cache unreachable",
                              .errcode = std::nullopt,
                              .retryable = true,
                              .time = kTen + 2s},
       R"({"record":"failed","recipient":4,"attempts":0,"cause":"token cache unreachable",)"
       R"("retryable":true,"uncertain":false,"time":"2026-12-16T10:00:02.000Z"})"},
      {notifier::FailedRecord{.recipient = 5,
                              .attempts = 1,
                              .cause = "no answer from WeChat",
                              .errcode = std::nullopt,
                              .retryable = false,
                              .uncertain = true,
                              .time = kTen + 2s},
       R"({"record":"failed","recipient":5,"attempts":1,"cause":"no answer from WeChat",)"
       R"("retryable":false,"uncertain":true,"time":"2026-12-16T10:00:02.000Z"})"},
      {notifier::NotSentRecord{
           .recipient = 6, .cause = "errcode 45009 (daily quota used up)", .time = kTen + 2s},
       R"j({"record":"not-sent","recipient":6,"cause":"errcode 45009 (daily quota used up)",)j"
       R"j("time":"2026-12-16T10:00:02.000Z"})j"},
      {notifier::ReservedRecord{.recipients = {{.first = 4, .last = 4}, {.first = 6, .last = 260}},
                                .time = kTen + 2s},
       R"({"record":"reserved","recipients":[[4,4],[6,260]],"time":"2026-12-16T10:00:02.000Z"})"},
      {notifier::UnreservedRecord{.time = kTen + 2s},
       R"({"record":"unreserved","time":"2026-12-16T10:00:02.000Z"})"},
      {notifier::EndRecord{.time = kTen + 3s, .delivered = 998, .failed = 2, .summary = "2 of..."},
       R"({"record":"end","time":"2026-12-16T10:00:03.000Z","delivered":998,"failed":2,)"
       R"("summary":"2 of..."})"},
      {notifier::StoppedRecord{
           .time = kTen + 3s, .signal = "SIGTERM", .started = 40, .recipients = 1000},
       R"({"record":"end","time":"2026-12-16T10:00:03.000Z","stopped":"SIGTERM","started":40,)"
       R"("recipients":1000})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notifier::renderJournalLine(c.record), c.line + "\n");
    // Parses the hand-written text and not the rendered one, so a mistake shared by writer and
    // parser still shows.
    const auto parsed = notifier::parseJournalLine(c.line);
    // Stops the test on failure, since reading *parsed is undefined when it holds an error.
    ASSERT_TRUE(parsed.has_value()) << c.line << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.record) << c.line;
  }
}

// A member the parser does not know is skipped wherever it stands: "host" comes before "record"
// here, so the kind of record can't be taken from the first member.
TEST(JournalRecordTest, PassesOverMembersOfNoRecord) {
  const auto parsed = notifier::parseJournalLine(
      R"({"host":"a","record":"started","recipient":2,"time":"2026-12-16T10:00:00.000Z"})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, JournalRecord(notifier::StartedRecord{.recipient = 2, .time = kTen}));
  // A failure written before "uncertain" existed reads as certain.
  const auto older = notifier::parseJournalLine(
      R"({"record":"failed","recipient":2,"attempts":1,"cause":"x","retryable":true,)"
      R"("time":"2026-12-16T10:00:00.000Z"})");
  ASSERT_TRUE(older.has_value()) << older.error();
  const auto& failed = std::get<notifier::FailedRecord>(*older);
  EXPECT_TRUE(failed.retryable);
  // The default has to be false: a line that is both retryable and uncertain is refused, so with a
  // default of true this older line would no longer read.
  EXPECT_FALSE(failed.uncertain);
}

// Each line is refused for one particular reason. Where a line breaks more than one rule, the
// expected reason also fixes which check comes first: the line with the 70,000-byte note has no
// "time" either, yet must be refused for its length.
TEST(JournalRecordTest, RefusesWhatNoWriterWrites) {
  struct Case {
    std::string line;
    std::string reason;
  };
  // Has no comma or brace at either end, so a case can close the object after it or go on with
  // more members.
  const std::string time = R"("time":"2026-12-16T10:00:00.000Z")";
  // An unfinished run record: cases append identity, recipients and concurrency and close it. The
  // case with the kind "again" spells out its whole line, because the kind is fixed here.
  const std::string run = R"({"record":"run","kind":"send","started":"2026-12-16T10:00:00.000Z",)";
  // Several cases sit just past a limit. 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds. 1.0 is refused for its form, though its value is whole. [1,2],[3,4]
  // touch, since 3 follows 2. [1,1024],[1026,1026] leave 1025 out and so pass that check, but add
  // up to 1024 + 1 = 1025 positions.
  const Case cases[] = {
      {"", "not JSON: "},
      {R"({"record":"started","recipient":1,)", "not JSON: "},
      {R"({"record":"started"} {})", "not JSON: "},
      {R"(["started",1])", "not a JSON object"},
      {R"({"recipient":1})", R"("record" is missing)"},
      {R"({"record":7})", R"("record" is not a string)"},
      {R"({"record":"begun","recipient":1})", R"(unknown record "begun")"},
      {R"({"record":"Started","recipient":1})", R"(unknown record "Started")"},
      {R"({"record":"started",)" + time + "}", R"("recipient" is missing)"},
      {R"({"record":"started","recipient":0,)" + time + "}",
       R"("recipient" is 0: positions start at 1)"},
      {R"({"record":"started","recipient":-1,)" + time + "}",
       R"("recipient" is not a whole number from 0)"},
      {R"({"record":"started","recipient":1.0,)" + time + "}",
       R"("recipient" is not a whole number from 0)"},
      {R"({"record":"started","recipient":"1",)" + time + "}",
       R"("recipient" is not a whole number from 0)"},
      {R"({"record":"started","recipient":1})", R"("time" is missing)"},
      {R"({"record":"delivered","recipient":1,"attempts":0,)" + time + "}",
       R"("attempts" is 0: a delivery takes at least one post)"},
      {R"({"record":"failed","recipient":1,"attempts":1,"cause":"x","retryable":"no",)" + time +
           "}",
       R"("retryable" is not true or false)"},
      {R"({"record":"failed","recipient":1,"attempts":1,"cause":"x","retryable":false,)"
       R"("uncertain":1,)" +
           time + "}",
       R"("uncertain" is not true or false)"},
      {R"({"record":"failed","recipient":1,"attempts":1,"cause":"x","retryable":true,)"
       R"("uncertain":true,)" +
           time + "}",
       R"(a failure both "retryable" and "uncertain")"},
      {R"({"record":"failed","recipient":1,"attempts":1,"cause":"x","errcode":"45015",)"
       R"("retryable":false,)" +
           time + "}",
       R"("errcode" is not a 64-bit integer)"},
      {R"({"record":"failed","recipient":1,"attempts":1,"cause":"x","errcode":9223372036854775808,)"
       R"("retryable":false,)" +
           time + "}",
       R"("errcode" is not a 64-bit integer)"},
      {R"({"record":"failed","recipient":1,"attempts":1,"retryable":false,)" + time + "}",
       R"("cause" is missing)"},
      {run + R"("identity":")" + kIdentity + R"(","recipients":1,"concurrency":0})",
       R"("concurrency" is 0: a run sends to at least one)"},
      {run + R"("identity":")" + kIdentity + R"(","recipients":100000001,"concurrency":1})",
       R"("recipients" is more than 100000000)"},
      {run + R"("identity":")" + std::string(64, 'A') + R"(","recipients":1,"concurrency":1})",
       R"("identity" is not 64 lowercase hexadecimal digits)"},
      {run + R"("identity":")" + std::string(63, 'a') + R"(","recipients":1,"concurrency":1})",
       R"("identity" is not 64 lowercase hexadecimal digits)"},
      {R"({"record":"run","kind":"again","identity":")" + kIdentity +
           R"(","started":"2026-12-16T10:00:00.000Z","recipients":1,"concurrency":1})",
       R"("kind" is not "send", "resume" or "retry-failed")"},
      {R"({"record":"reserved",)" + time + "}", R"("recipients" is missing)"},
      {R"({"record":"reserved","recipients":[],)" + time + "}",
       R"("recipients" is not a list of [first, last] positions)"},
      {R"({"record":"reserved","recipients":[3],)" + time + "}",
       R"("recipients" is not a list of [first, last] positions)"},
      {R"({"record":"reserved","recipients":[[3,2]],)" + time + "}",
       R"("recipients" is not a list of [first, last] positions)"},
      {R"({"record":"reserved","recipients":[[0,2]],)" + time + "}",
       R"("recipients" is not a list of [first, last] positions)"},
      {R"({"record":"reserved","recipients":[[1,2,3]],)" + time + "}",
       R"("recipients" is not a list of [first, last] positions)"},
      {R"({"record":"reserved","recipients":[[1,2],[3,4]],)" + time + "}",
       R"("recipients" holds ranges out of order or touching)"},
      {R"({"record":"reserved","recipients":[[5,6],[1,2]],)" + time + "}",
       R"("recipients" holds ranges out of order or touching)"},
      {R"({"record":"reserved","recipients":[[1,1024],[1026,1026]],)" + time + "}",
       R"("recipients" holds more than 1024 positions)"},
      {R"({"record":"reserved","recipients":[[1,100000000]],)" + time + "}",
       R"("recipients" holds more than 1024 positions)"},
      {R"({"record":"end",)" + time + R"(,"stopped":"","started":1,"recipients":2})",
       R"("stopped" names no signal)"},
      {R"({"record":"end",)" + time + R"(,"stopped":"SIGTERM","recipients":2})",
       R"("started" is missing)"},
      {R"({"record":"end",)" + time + R"(,"delivered":1,"failed":0})", R"("summary" is missing)"},
      {R"({"record":"started","recipient":1,"note":")" + std::string(70'000, 'x') + R"("})",
       "longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    const auto parsed = notifier::parseJournalLine(c.line);
    // Shows at most 200 bytes of the line, so that the 70,000-byte case doesn't flood the output.
    ASSERT_FALSE(parsed.has_value()) << c.line.substr(0, 200);
    EXPECT_TRUE(parsed.error().starts_with(c.reason))
        << c.line.substr(0, 200) << "\n  gave: " << parsed.error() << "\n  want: " << c.reason;
  }
}

TEST(JournalRecordTest, TextsAreCutAtACharacterAndMadeUtf8) {
  // 'é' is two bytes: a cut at an odd byte count would split one.
  std::string cause = "x";
  // Builds 1 + 2 * kMaxJournalTextBytes bytes. The leading x puts the character boundaries at odd
  // offsets: with a limit of 8, x and three é fill 7 bytes, and the eighth would be half of the
  // next é. The size expected below, one less than the limit, therefore holds for an even limit;
  // with an odd one the text would fill it exactly.
  for (std::size_t i = 0; i < notifier::kMaxJournalTextBytes; ++i) cause.append("\xC3\xA9");
  const auto parsed = notifier::parseJournalLine(
      notifier::renderJournalLine(notifier::FailedRecord{.recipient = 1,
                                                         .attempts = 1,
                                                         .cause = cause,
                                                         .errcode = std::nullopt,
                                                         .retryable = false,
                                                         .time = kTen}));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const std::string& kept = std::get<notifier::FailedRecord>(*parsed).cause;
  EXPECT_EQ(kept.size(), notifier::kMaxJournalTextBytes - 1);
  // What is kept is a plain prefix, with no mark added where it was cut.
  EXPECT_EQ(kept, cause.substr(0, kept.size()));

  // 0xFF can't occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD. The space after \xFF
  // matters in the literal: a hex escape runs on through the hex digits that follow, and the b of
  // "byte" is one.
  const auto replaced = notifier::parseJournalLine(
      notifier::renderJournalLine(notifier::EndRecord{.time = kTen, .summary = "bad \xFF byte"}));
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ(std::get<notifier::EndRecord>(*replaced).summary, "bad \xEF\xBF\xBD byte");

  // Control bytes take six bytes each in a line; the longest line still reads back.
  const std::string controls(2 * notifier::kMaxJournalTextBytes, '\x01');
  const std::string line =
      notifier::renderJournalLine(notifier::FailedRecord{.recipient = 1,
                                                         .attempts = 1,
                                                         .cause = controls,
                                                         .errcode = std::nullopt,
                                                         .retryable = false,
                                                         .time = kTen});
  // The size includes the newline, so the limit holds for the line as it goes into the file.
  EXPECT_LE(line.size(), notifier::kMaxJournalLineBytes);
  EXPECT_TRUE(notifier::parseJournalLine(line.substr(0, line.size() - 1)).has_value());
}

}  // namespace
