/*
 * Writes small journals as JSON lines into a temporary directory and checks what the reader makes
 * of them. Most tests start from one unfinished run of four recipients and append records, further
 * segments or damage to it. Reading either yields the state of each recipient or refuses the whole
 * file with a located error; an unfinished last line is the one defect passed over. The last tests
 * cover finding journals in a directory and reading just the header that tells which run a journal
 * belongs to.
 */
#include "notifier/journal/journal_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using notifier::JournalCounts;
using notifier::RecipientState;

// Must stay above kOneRun: that string is built at start-up through runLine, whose default
// argument reads this one, and objects of one file are initialised in the order they are defined.
const std::string kIdentity(64, 'd');

// A run record of `recipients` recipients for the journal's run, or another's.
std::string runLine(std::string_view kind, std::size_t recipients,
                    const std::string& identity = kIdentity) {
  // The line ends with its own line feed, so the result can be put directly before or after what
  // joined returns.
  std::string line = R"({"record":"run","kind":")";
  line.append(kind)
      .append(R"(","identity":")")
      .append(identity)
      .append(R"(","started":"2026-12-16T10:00:00.000Z","recipients":)")
      .append(std::to_string(recipients))
      .append(R"(,"concurrency":4})")
      .append("\n");
  return line;
}

// Ends the last line with a line feed too, so the reader takes it as finished. An empty string in
// the list becomes a blank line, which the damage cases use.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text.append(line).append("\n");
  return text;
}

// The delimiter j is needed because the cause ends in a parenthesis followed by a quote, which
// would close a plain raw string early. The two literals join into one line without a line feed;
// callers add it.
constexpr std::string_view kBusy =
    R"j({"record":"failed","recipient":2,"attempts":2,"cause":"errcode -1 (WeChat busy)",)j"
    R"j("errcode":-1,"retryable":true,"time":"2026-12-16T10:00:02.000Z"})j";

// One run of four: 1 delivered, 2 failed and may be retried, 3 started with no outcome, 4 never
// started.
const std::string kOneRun =
    runLine("send", 4) +
    joined({
        R"({"record":"started","recipient":1,"time":"2026-12-16T10:00:01.000Z"})",
        R"({"record":"started","recipient":2,"time":"2026-12-16T10:00:01.000Z"})",
        R"({"record":"delivered","recipient":1,"attempts":1,"time":"2026-12-16T10:00:01.500Z"})",
        std::string(kBusy),
        R"({"record":"started","recipient":3,"time":"2026-12-16T10:00:02.000Z"})",
    });

TEST(JournalReaderTest, ReadsEachRecipientsLatestState) {
  const TempDir dir;
  // This end record carries "stopped" where others carry a summary. It ends the segment all the
  // same, but is reported through lastStop and leaves lastEnd empty.
  const std::string path = dir.write(
      "j.jsonl", kOneRun +
                     R"({"record":"end","time":"2026-12-16T10:00:03.000Z","stopped":"SIGTERM",)"
                     R"("started":3,"recipients":4})"
                     "\n");
  const auto contents = notifier::readJournal(path);
  ASSERT_TRUE(contents.has_value()) << contents.error().text;

  EXPECT_EQ(contents->recipients(), 4u);
  EXPECT_EQ(contents->segments(), 1u);
  EXPECT_EQ(contents->firstRun().identity, kIdentity);
  EXPECT_EQ(contents->lastRun(), contents->firstRun());
  const RecipientState states[] = {RecipientState::kDelivered, RecipientState::kFailed,
                                   RecipientState::kUnknown, RecipientState::kNotStarted};
  // Positions count from 1 as in the journal, hence the minus one into the array. Only recipient 2
  // has failed, so it alone has a cause and can be retryable.
  for (std::size_t position = 1; position <= 4; ++position) {
    EXPECT_EQ(contents->state(position), states[position - 1]) << position;
    EXPECT_EQ(contents->retryable(position), position == 2) << position;
    EXPECT_EQ(contents->cause(position), position == 2 ? "errcode -1 (WeChat busy)" : "")
        << position;
  }
  // Positions outside 1 to 4 read as not started instead of failing, so a caller gets no sign that
  // it asked beyond the list.
  EXPECT_EQ(contents->state(0), RecipientState::kNotStarted);
  EXPECT_EQ(contents->state(5), RecipientState::kNotStarted);
  // failedRetryable is a part of failed, not a state of its own: the other four add up to the 4
  // recipients without it.
  EXPECT_EQ(contents->counts(),
            (JournalCounts{
                .delivered = 1, .failed = 1, .failedRetryable = 1, .unknown = 1, .notStarted = 1}));
  EXPECT_TRUE(contents->lastSegmentEnded());
  EXPECT_FALSE(contents->lastEnd().has_value());
  ASSERT_TRUE(contents->lastStop().has_value());
  EXPECT_EQ(contents->lastStop()->signal, "SIGTERM");
  EXPECT_FALSE(contents->lastLineCut());
}

// A run killed while writing leaves such a tail, and refusing the file for it would make the
// journal unusable just when it is needed to resume.
TEST(JournalReaderTest, ALastLineCutShortIsPassedOverAndSaid) {
  const TempDir dir;
  const std::string cut[] = {
      R"({"record":"delivered","recipient":3,"attem)",
      // Whole JSON, but without its line feed the write that made it did not finish.
      R"({"record":"delivered","recipient":3,"attempts":1,"time":"2026-12-16T10:00:03.000Z"})",
  };
  for (const std::string& last : cut) {
    const auto contents = notifier::readJournal(dir.write("j.jsonl", kOneRun + last));
    ASSERT_TRUE(contents.has_value()) << contents.error().text;
    EXPECT_TRUE(contents->lastLineCut());
    // The outcome in the second text is complete, yet it must not count: recipient 3 keeps the
    // state its earlier start gave it.
    EXPECT_EQ(contents->state(3), RecipientState::kUnknown);
    EXPECT_FALSE(contents->lastSegmentEnded());
  }
}

TEST(JournalReaderTest, LaterSegmentsUpdateTheFirstOnes) {
  const TempDir dir;
  // The first run is killed; --resume finishes 3 and 4; --retry-failed sends to 2 again, which
  // now fails for good.
  const std::string resume = joined({
      R"j({"record":"started","recipient":3,"time":"2026-12-16T11:00:00.000Z"})j",
      R"j({"record":"started","recipient":4,"time":"2026-12-16T11:00:00.000Z"})j",
      R"j({"record":"delivered","recipient":3,"attempts":1,"time":"2026-12-16T11:00:01.000Z"})j",
      R"j({"record":"failed","recipient":4,"attempts":1,"cause":"errcode 43004 (no longer a )j"
      R"j(follower)","errcode":43004,"retryable":false,"time":"2026-12-16T11:00:01.000Z"})j",
      R"j({"record":"end","time":"2026-12-16T11:00:02.000Z","delivered":1,"failed":1,)j"
      R"j("summary":"1 of 2 deliveries failed"})j",
  });
  const std::string retry = joined({
      R"j({"record":"started","recipient":2,"time":"2026-12-16T12:00:00.000Z"})j",
      R"j({"record":"failed","recipient":2,"attempts":1,"cause":"errcode 45015 (not written )j"
      R"j(within 48 hours)","errcode":45015,"retryable":false,)j"
      R"j("time":"2026-12-16T12:00:01.000Z"})j",
      R"j({"record":"end","time":"2026-12-16T12:00:02.000Z","delivered":0,"failed":1,)j"
      R"j("summary":"1 of 1 delivery failed"})j",
  });
  // kOneRun has no end record, as after a kill. A run record may follow directly and opens the
  // next segment, so three run records give three segments. Each repeats the identity and the
  // number of recipients of the first.
  const std::string journal =
      kOneRun + runLine("resume", 4) + resume + runLine("retry-failed", 4) + retry;
  const auto contents = notifier::readJournal(dir.write("j.jsonl", journal));
  ASSERT_TRUE(contents.has_value()) << contents.error().text;

  EXPECT_EQ(contents->segments(), 3u);
  EXPECT_EQ(contents->firstRun().kind, notifier::RunKind::kSend);
  EXPECT_EQ(contents->lastRun().kind, notifier::RunKind::kRetryFailed);
  EXPECT_EQ(contents->state(1), RecipientState::kDelivered);
  EXPECT_EQ(contents->state(2), RecipientState::kFailed);
  // The first run recorded this failure as retryable; the later record replaces that flag along
  // with the cause.
  EXPECT_FALSE(contents->retryable(2));
  EXPECT_EQ(contents->cause(2), "errcode 45015 (not written within 48 hours)");
  EXPECT_EQ(contents->state(3), RecipientState::kDelivered);
  EXPECT_EQ(contents->state(4), RecipientState::kFailed);
  // Recipients 1 and 3 are delivered across two segments, 2 and 4 failed. failedRetryable is left
  // at its default of 0, since neither failure may be retried any more.
  EXPECT_EQ(contents->counts(), (JournalCounts{.delivered = 2, .failed = 2}));
  // The busy cause is gone from the tally: recipient 2 is counted under its latest cause alone, so
  // the counts add up to the failed recipients.
  EXPECT_EQ(contents->failedByCause(), (std::map<std::string, std::size_t>{
                                           {"errcode 43004 (no longer a follower)", 1},
                                           {"errcode 45015 (not written within 48 hours)", 1}}));
  ASSERT_TRUE(contents->lastEnd().has_value());
  EXPECT_EQ(contents->lastEnd()->summary, "1 of 1 delivery failed");
  EXPECT_FALSE(contents->lastStop().has_value());
}

// Unlike a cut tail, each faulty line here is finished by a line feed, so it cannot be explained
// by a write that was interrupted. Skipping it could hide an outcome, and a recipient might then
// be sent to twice.
TEST(JournalReaderTest, DamageAnywhereElseRefusesTheWholeFile) {
  struct Case {
    std::string name;
    std::string journal;
    std::string fault;  // after "journal <path> "
  };
  const std::string started =
      R"({"record":"started","recipient":1,"time":"2026-12-16T10:00:01.000Z"})";
  const std::string end =
      R"({"record":"end","time":"2026-12-16T10:00:03.000Z","delivered":0,"failed":0,"summary":""})";
  const Case cases[] = {
      {"a line cut short in the middle",
       runLine("send", 4) + joined({R"({"record":"started","recip)", started}),
       "line 2: not JSON: "},
      {"an empty line", runLine("send", 4) + joined({"", started}), "line 2: not JSON: "},
      {"an unknown record", runLine("send", 4) + joined({R"({"record":"paused"})"}),
       R"(line 2: unknown record "paused")"},
      {"a position above N",
       runLine("send", 4) +
           joined({R"({"record":"started","recipient":5,"time":"2026-12-16T10:00:01.000Z"})"}),
       "line 2: recipient 5 is above the run's 4 recipients"},
      {"a record before any run record", joined({started}) + runLine("send", 4),
       "line 1: a record before any run record"},
      {"another run's identity", runLine("send", 4) + runLine("resume", 4, std::string(64, 'e')),
       "line 2: a run record whose identity differs from the first run's: another message, list "
       "or app id"},
      {"another number of recipients", runLine("send", 4) + runLine("resume", 5),
       "line 2: a run record of 5 recipients where the first run had 4"},
      {"a record after the end", runLine("send", 4) + joined({end, started}),
       "line 3: a record after its run's end record"},
      {"two ends", runLine("send", 4) + joined({end, end}),
       "line 3: a record after its run's end record"},
  };
  const TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.write("j.jsonl", c.journal);
    const auto contents = notifier::readJournal(path);
    ASSERT_FALSE(contents.has_value()) << c.name;
    // Only the beginning is compared, because after "not JSON: " the message may go on with
    // details of the parse error.
    EXPECT_TRUE(contents.error().text.starts_with("journal " + path + " " + c.fault))
        << c.name << ": " << contents.error().text;
  }
}

TEST(JournalReaderTest, RefusesWhatHoldsNoJournal) {
  const TempDir dir;
  struct Case {
    std::string name;
    std::string path;
    std::string error;
  };
  const std::string empty = dir.write("empty.jsonl", "");
  const std::string cut = dir.write("cut.jsonl", R"({"record":"run","kind":"se)");
  // One byte over the limit and without a line feed. The length is reported even so; the line is
  // not passed over as a cut last one.
  const std::string endless =
      dir.write("endless.jsonl", std::string(notifier::kMaxJournalLineBytes + 1, 'x'));
  // The empty file and the one with only a cut line share an error: once the cut line is passed
  // over, nothing is left of the second.
  const Case cases[] = {
      {"empty", empty, "journal " + empty + " holds no run record"},
      {"only a cut line", cut, "journal " + cut + " holds no run record"},
      {"a line longer than any record", endless,
       "journal " + endless + " line 1: longer than 65536 bytes"},
      {"missing", dir.path("missing.jsonl"),
       "cannot read journal " + dir.path("missing.jsonl") + ": " + std::strerror(ENOENT)},
      {"a directory", dir.path(""), "cannot read journal " + dir.path("") + ": not a regular file"},
  };
  for (const Case& c : cases) {
    const auto contents = notifier::readJournal(c.path);
    ASSERT_FALSE(contents.has_value()) << c.name;
    EXPECT_EQ(contents.error().text, c.error) << c.name;
  }
}

// Causes are kept in order of first appearance up to a limit, which bounds the number of distinct
// texts held for a long list. Later new causes are counted together under kOtherCausesName.
TEST(JournalReaderTest, CausesBeyondTheKeptNumberShareOneName) {
  const std::size_t recipients = notifier::kMaxJournalCausesKept + 2;
  std::string journal = runLine("send", recipients);
  for (std::size_t position = 1; position <= recipients; ++position) {
    // renderJournalLine supplies the line feed, so none is added here. The failures have no
    // started record before them; the reader accepts an outcome without one.
    journal.append(notifier::renderJournalLine(
        notifier::FailedRecord{.recipient = position,
                               .attempts = 1,
                               .cause = "cause " + std::to_string(position),
                               .errcode = std::nullopt,
                               .retryable = false,
                               .time = {}}));
  }
  const TempDir dir;
  const auto contents = notifier::readJournal(dir.write("j.jsonl", journal));
  ASSERT_TRUE(contents.has_value()) << contents.error().text;
  const std::size_t lastKept = notifier::kMaxJournalCausesKept;
  EXPECT_EQ(contents->cause(1), "cause 1");
  EXPECT_EQ(contents->cause(lastKept), "cause " + std::to_string(lastKept));
  EXPECT_EQ(contents->cause(lastKept + 1), notifier::kOtherCausesName);
  EXPECT_EQ(contents->cause(lastKept + 2), notifier::kOtherCausesName);
  const auto byCause = contents->failedByCause();
  // One entry for each kept cause plus the shared one, which holds the two recipients beyond the
  // limit.
  EXPECT_EQ(byCause.size(), lastKept + 1);
  EXPECT_EQ(byCause.at(std::string(notifier::kOtherCausesName)), 2u);
}

// The started record alone would leave recipient 3 unknown, which means a message may have gone
// out. The not-sent record takes that start back, so the recipient can be sent to without risk of
// a duplicate.
TEST(JournalReaderTest, ARecipientNotSentForALimitIsAsIfNeverStarted) {
  const TempDir dir;
  const auto contents = notifier::readJournal(dir.write(
      "j.jsonl", kOneRun + joined({R"({"record":"not-sent","recipient":3,"cause":"errcode 45009",)"
                                   R"("time":"2026-12-16T10:00:03.000Z"})"})));
  ASSERT_TRUE(contents.has_value()) << contents.error().text;
  EXPECT_EQ(contents->state(3), RecipientState::kNotStarted);
  // Recipient 3 joins 4 under notStarted, making 2, and unknown falls back to its default of 0.
  EXPECT_EQ(contents->counts(),
            (JournalCounts{.delivered = 1, .failed = 1, .failedRetryable = 1, .notStarted = 2}));
}

TEST(JournalReaderTest, ListsJournalsNewestFirstBySequenceThenByStart) {
  const TempDir dir;
  // The clock stepped back before journal 3: its number, not its time, makes it the newest.
  for (const char* name :
       {"notifier-00000002-20261217T090000.000Z.jsonl",
        "notifier-00000003-20261216T080000.000Z.jsonl", "notifier-20261216T100000.123Z-7.jsonl",
        "notifier-20261218T100000.123Z-9.jsonl", "notifier-garbage.jsonl", "notifier.lock",
        "notes.txt"}) {
    // Empty files are enough, because the listing goes by the name and the kind of file and does
    // not need a run record inside.
    dir.write(name, "");
  }
  // Its name parses and carries a higher sequence than the real journals, so it would come first
  // if the kind of file were not checked.
  std::filesystem::create_directory(dir.path("notifier-00000009-20271216T100000.123Z.jsonl"));
  // A link named as the newest journal is no journal, whatever it points to.
  std::filesystem::create_symlink(dir.path("notifier-00000002-20261217T090000.000Z.jsonl"),
                                  dir.path("notifier-00000010-20271216T100000.123Z.jsonl"));

  const auto journals =
      notifier::journalsNewestFirst(notifier::JournalDirectory::open(dir.path("")).value());
  ASSERT_TRUE(journals.has_value()) << journals.error().text;
  std::vector<std::string> paths;
  for (const notifier::JournalEntry& journal : *journals) paths.push_back(journal.path);
  // The two names without a sequence read as 0 and so come last, ordered between themselves by
  // start time. Their trailing numbers play no part.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       dir.path("notifier-00000003-20261216T080000.000Z.jsonl"),
                       dir.path("notifier-00000002-20261217T090000.000Z.jsonl"),
                       dir.path("notifier-20261218T100000.123Z-9.jsonl"),
                       dir.path("notifier-20261216T100000.123Z-7.jsonl"),
                   }));
  // One above the highest sequence listed, 3. Had the directory numbered 9 or the link numbered 10
  // been counted, this would be 10 or 11.
  EXPECT_EQ(notifier::nextJournalSequence(*journals), 4u);
  // Numbering begins at 1, which keeps 0 free for names that carry no sequence.
  EXPECT_EQ(notifier::nextJournalSequence({}), 1u);
}

TEST(JournalReaderTest, AHeaderAloneTellsWhoseJournalItIsOrWhyNot) {
  using Kind = notifier::JournalFault;
  const TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::optional<Kind> fault;  // nullopt: read
  };
  // What separates the two faults is whether a finished line is there. The first 30 bytes of a
  // header have no line feed, so there is no record yet; a finished line that is not a run record
  // is damage, even when it is a valid record of another kind.
  const Case cases[] = {
      {"whole", kOneRun, std::nullopt},
      {"header only", runLine("send", 4), std::nullopt},
      {"empty", "", Kind::kNoRecord},
      {"cut in its header", runLine("send", 4).substr(0, 30), Kind::kNoRecord},
      {"not a record", "garbage\n" + kOneRun, Kind::kDamaged},
      {"no run record first", std::string(kBusy) + "\n" + kOneRun, Kind::kDamaged},
  };
  for (const Case& c : cases) {
    const auto header = notifier::readJournalHeader(dir.write(c.name, c.text));
    if (!c.fault) {
      ASSERT_TRUE(header.has_value()) << c.name << ": " << header.error().text;
      EXPECT_EQ(header->identity, kIdentity) << c.name;
      EXPECT_EQ(header->recipients, 4u) << c.name;
    } else {
      ASSERT_FALSE(header.has_value()) << c.name;
      EXPECT_EQ(header.error().kind, *c.fault) << c.name << ": " << header.error().text;
    }
  }
  const auto missing = notifier::readJournalHeader(dir.path("missing"));
  ASSERT_FALSE(missing.has_value());
  // A file that cannot be opened has a kind of its own, so a caller can tell it from one that was
  // read and found empty.
  EXPECT_EQ(missing.error().kind, Kind::kUnreadable);
}

}  // namespace
