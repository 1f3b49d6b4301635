/*
 * Drives JournalWriter against files in a temporary directory and, where sync timing matters,
 * against SlowDisk, whose syncs end on command. A writer comes from create, append or
 * overDescriptor. Its record calls write at once; syncIfDue is the step a loop repeats to start a
 * sync or collect its end, nextSyncDue tells that loop when to come back, and finish settles what
 * is left. Time points are passed in as offsets from kT0, so no test has to sleep. A failed write
 * or sync stays with the writer, and the tests check that later calls fail too.
 */
#include "notifier/journal/journal_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "notifier/base/file_io.h"
#include "notifier/journal/journal_reader.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using notifier::JournalRecord;
using notifier::JournalTime;
using notifier::JournalWriter;
using SyncTime = JournalWriter::SyncClock::time_point;

const JournalTime kTen{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 10h};
// A fake monotonic clock's start: tests hand the writer their own time points.
const SyncTime kT0{std::chrono::hours(1000)};

// The fields are fixed, so a fresh call gives an equal record, and journalFileName(7,
// header().started) names the file that create makes for number 7.
notifier::RunRecord header(notifier::RunKind kind = notifier::RunKind::kSend) {
  return {.kind = kind,
          .identity = std::string(64, 'c'),
          .started = kTen + 123ms,
          .recipients = 3,
          .concurrency = 2};
}

// Reads through a stream of its own, so it sees bytes once they are written, synced or not. A file
// that can't be opened gives an empty string.
std::string contentOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// A last line without a newline counts like a whole one: "a\nb" and "a\nb\n" both give two lines.
// A test that cares about the ending has to check the content itself.
std::vector<std::string> linesOf(const std::string& content) {
  std::vector<std::string> lines;
  std::istringstream stream(content);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

notifier::JournalDirectory directoryOf(const TempDir& dir) {
  return notifier::JournalDirectory::open(dir.path("")).value();
}

std::string writeFailure(const std::string& path, int error) {
  return "cannot write journal " + path + ": " + std::strerror(error);
}

TEST(JournalWriterTest, RecordsLandInOrderOneLineEach) {
  const TempDir dir;
  auto writer = JournalWriter::create(directoryOf(dir), 7, header(), kT0);
  ASSERT_TRUE(writer.has_value()) << writer.error().text;
  EXPECT_EQ(writer->path(), dir.path(notifier::journalFileName(7, header().started)));

  // The first entry is the header, which create writes itself, so the loop below starts at index 1
  // with one line already expected.
  const std::vector<JournalRecord> records = {
      header(),
      notifier::StartedRecord{.recipient = 2, .time = kTen + 1s},
      notifier::StartedRecord{.recipient = 1, .time = kTen + 1s},
      notifier::DeliveredRecord{.recipient = 1, .attempts = 1, .time = kTen + 2s},
      notifier::FailedRecord{.recipient = 2,
                             .attempts = 2,
                             .cause = "errcode -1 (WeChat busy)",
                             .errcode = -1,
                             .retryable = true,
                             .time = kTen + 3s},
      notifier::EndRecord{.time = kTen + 4s, .delivered = 1, .failed = 1, .summary = "1 of 3"},
  };
  // Each record is in the file the moment its call returns, before any sync.
  std::size_t expectedLines = 1;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const JournalRecord& record = records[i];
    // Starts out as success, so a record type without a branch below would pass the next assertion
    // and be caught by the line count instead.
    std::expected<void, notifier::JournalFailure> written;
    if (const auto* started = std::get_if<notifier::StartedRecord>(&record)) {
      written = writer->recordStarted(*started);
    } else if (const auto* delivered = std::get_if<notifier::DeliveredRecord>(&record)) {
      written = writer->recordDelivered(*delivered);
    } else if (const auto* failed = std::get_if<notifier::FailedRecord>(&record)) {
      written = writer->recordFailed(*failed);
    } else if (const auto* end = std::get_if<notifier::EndRecord>(&record)) {
      written = writer->recordEnd(*end);
    }
    ASSERT_TRUE(written.has_value()) << written.error().text;
    EXPECT_EQ(linesOf(contentOf(writer->path())).size(), ++expectedLines);
  }
  ASSERT_TRUE(writer->finish().has_value());

  const std::string content = contentOf(writer->path());
  ASSERT_TRUE(content.ends_with("\n"));
  const std::vector<std::string> lines = linesOf(content);
  ASSERT_EQ(lines.size(), records.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto parsed = notifier::parseJournalLine(lines[i]);
    ASSERT_TRUE(parsed.has_value()) << lines[i] << ": " << parsed.error();
    EXPECT_EQ(*parsed, records[i]) << lines[i];
  }

  struct stat status {};
  ASSERT_EQ(::stat(writer->path().c_str(), &status), 0);
  // Masks off the file type, then looks for permission bits outside kJournalFileMode. The umask
  // may take further bits away, so a test for equality would be too strict.
  EXPECT_EQ(status.st_mode & 07777 & ~notifier::kJournalFileMode, 0u);
}

TEST(JournalWriterTest, CreateNeverTakesOverAFileOfTheSameName) {
  const TempDir dir;
  // Takes the very name that create derives from number 7 and the start time.
  const std::string existing =
      dir.write(notifier::journalFileName(7, header().started), "someone else's\n");
  const auto writer = JournalWriter::create(directoryOf(dir), 7, header(), kT0);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().text,
            "cannot create journal " + existing + ": " + std::strerror(EEXIST));
  EXPECT_EQ(contentOf(existing), "someone else's\n");

  // Nor a link planted under the name: the file it points to is not made.
  std::filesystem::remove(existing);
  // The link dangles, so a plain creating open would follow it and make the target; exclusive
  // creation fails with EEXIST on the link itself.
  std::filesystem::create_symlink(dir.path("elsewhere"), existing);
  const auto linked = JournalWriter::create(directoryOf(dir), 7, header(), kT0);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().text,
            "cannot create journal " + existing + ": " + std::strerror(EEXIST));
  EXPECT_FALSE(std::filesystem::exists(dir.path("elsewhere")));
}

// A write cut short leaves part of a line at the end. append has to drop the bytes after the last
// newline before it writes its header, or the two would join into one unreadable line.
TEST(JournalWriterTest, AppendCutsALineCutShortAndStartsASegment) {
  const TempDir dir;
  const std::string first =
      notifier::renderJournalLine(header()) +
      notifier::renderJournalLine(notifier::StartedRecord{.recipient = 1, .time = kTen});
  struct Case {
    std::string name;
    // What follows the last newline. The 5000 bytes of x make the search for that newline go back
    // further than one chunk.
    std::string cutLine;
  };
  const Case cases[] = {
      {"whole", ""},
      {"cut", R"({"record":"delivered","recip)"},
      {"cut longer than the chunk read back",
       R"({"record":"failed","cause":")" + std::string(5000, 'x')},
  };
  for (const Case& c : cases) {
    // The index of the case, taken from its address in the array, so c has to stay a reference.
    const std::string name = "notifier-" + std::to_string(&c - cases) + ".jsonl";
    const std::string path = dir.write(name, first + c.cutLine);
    auto writer =
        JournalWriter::append(directoryOf(dir), name, header(notifier::RunKind::kResume), kT0);
    ASSERT_TRUE(writer.has_value()) << c.name << ": " << writer.error().text;
    ASSERT_TRUE(writer->recordDelivered({.recipient = 1, .attempts = 1, .time = kTen}));
    ASSERT_TRUE(writer->finish());

    EXPECT_EQ(contentOf(path), first +
                                   notifier::renderJournalLine(header(notifier::RunKind::kResume)) +
                                   notifier::renderJournalLine(notifier::DeliveredRecord{
                                       .recipient = 1, .attempts = 1, .time = kTen}))
        << c.name;
    const auto contents = notifier::readJournal(path);
    ASSERT_TRUE(contents.has_value()) << c.name << ": " << contents.error().text;
    // One segment for each run record: the one already in the file and the one append adds.
    // Recipient 1 was started in the first and delivered in the second, so its state is followed
    // across both.
    EXPECT_EQ(contents->segments(), 2u) << c.name;
    EXPECT_EQ(contents->state(1), notifier::RecipientState::kDelivered) << c.name;
  }
}

TEST(JournalWriterTest, AppendRefusesWhatCannotBeAJournal) {
  const TempDir dir;
  const std::string whole = notifier::renderJournalLine(header());
  const std::string elsewhere = dir.write("elsewhere", whole);
  std::filesystem::create_symlink(elsewhere, dir.path("linked.jsonl"));
  ::mkfifo(dir.path("fifo.jsonl").c_str(), 0600);
  // With no newline and one byte more than the longest line, the tail can't be a record cut short,
  // so append refuses the file and does not cut it.
  dir.write("endless.jsonl", whole + std::string(notifier::kMaxJournalLineBytes + 1, 'x'));
  const auto cannotOpen = [&](const std::string& name, const std::string& reason) {
    return "cannot open journal " + dir.path(name) + ": " + reason;
  };
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"missing.jsonl", cannotOpen("missing.jsonl", std::strerror(ENOENT))},
      // Never opened: appending would write, and cut a last line, wherever it points.
      {"linked.jsonl", cannotOpen("linked.jsonl", "a symbolic link, which is not followed")},
      {"fifo.jsonl", cannotOpen("fifo.jsonl", "not a regular file")},
      {"endless.jsonl",
       "journal " + dir.path("endless.jsonl") + " ends in a line longer than any record"},
  };
  for (const Case& c : cases) {
    const auto refused = JournalWriter::append(directoryOf(dir), c.name, header(), kT0);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().text, c.error) << c.name;
  }
  EXPECT_EQ(contentOf(elsewhere), whole) << "the file a link points to is left alone";
}

// A disk whose syncs started end only when the test says, and fail when it says; or, without
// canStart, a disk that syncs only while the writer waits.
class SlowDisk final : public notifier::JournalDevice {
 public:
  bool write(int fd, std::string_view bytes) override { return notifier::writeAll(fd, bytes); }
  bool sync(int) override {
    ++waitedSyncs;
    return true;
  }
  bool startSync(int) override {
    if (!canStart) return false;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns
    // bool.
    EXPECT_FALSE(underWay) << "a second sync started before the first ended";
    underWay = true;
    ++startedSyncs;
    return true;
  }
  // nullopt means still running, true ended well, and false failed with the cause in errno. With
  // wait set, the sync ends at once, whatever done says.
  std::optional<bool> syncEnded(bool wait) override {
    if (!underWay) return true;
    if (!wait && !done) return std::nullopt;
    underWay = false;
    done = false;
    ++endsSeen;
    if (failWith == 0) return true;
    errno = failWith;
    return false;
  }

  bool canStart = true;
  bool underWay = false;
  bool done = false;
  // An errno value, or 0 for success. It stays set, so syncs started later would fail too.
  int failWith = 0;
  int startedSyncs = 0;
  int waitedSyncs = 0;
  int endsSeen = 0;
};

TEST(JournalWriterTest, AFullDiskIsReportedAndStopsTheJournal) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // On Linux, writing to /dev/full fails with ENOSPC. overDescriptor returns the writer itself and
  // not an expected, so the first failure shows at the first record.
  JournalWriter writer = JournalWriter::overDescriptor(
      notifier::UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)), "/dev/full", kT0);
  const auto started = writer.recordStarted({.recipient = 1, .time = kTen});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text, writeFailure("/dev/full", ENOSPC));
  // Once failed, the journal stays failed: nothing more is written after a line cut short.
  const auto delivered = writer.recordDelivered({.recipient = 1, .attempts = 1, .time = kTen});
  ASSERT_FALSE(delivered.has_value());
  EXPECT_EQ(delivered.error().text, started.error().text);
  // A failed journal gives no due time, so a loop waiting on it isn't woken for a sync that won't
  // come.
  EXPECT_EQ(writer.nextSyncDue(), std::nullopt);
  EXPECT_FALSE(writer.syncIfDue(kT0 + 10s).has_value());
  EXPECT_FALSE(writer.finish().has_value());
}

TEST(JournalWriterTest, SyncsAtMostOnceASecondAndOnlyAfterWrites) {
  const TempDir dir;
  SlowDisk disk;
  disk.canStart = false;
  auto created = JournalWriter::create(directoryOf(dir), 7, header(), kT0, disk);
  ASSERT_TRUE(created.has_value()) << created.error().text;
  JournalWriter& writer = *created;

  // create synced the header: nothing waits.
  EXPECT_EQ(writer.nextSyncDue(), std::nullopt);
  // false means that nothing was synced and nothing failed; an error would compare unequal.
  EXPECT_EQ(writer.syncIfDue(kT0 + 5s), false);

  ASSERT_TRUE(writer.recordStarted({.recipient = 1, .time = kTen}));
  EXPECT_EQ(writer.nextSyncDue(), kT0 + 1s);
  EXPECT_EQ(writer.syncIfDue(kT0 + 999ms), false);
  EXPECT_EQ(writer.syncIfDue(kT0 + 1s), true);
  EXPECT_EQ(writer.nextSyncDue(), std::nullopt);
  // A call with nothing to sync must not move the time of the last sync: the next one is due at
  // kT0 + 2s, counted from the sync at kT0 + 1s and not from this call.
  EXPECT_EQ(writer.syncIfDue(kT0 + 3s), false);

  // Due a second after the last sync, however long ago the write came.
  ASSERT_TRUE(writer.recordDelivered({.recipient = 1, .attempts = 1, .time = kTen}));
  EXPECT_EQ(writer.nextSyncDue(), kT0 + 2s);
  EXPECT_EQ(writer.syncIfDue(kT0 + 1500ms), false);
  EXPECT_EQ(writer.syncIfDue(kT0 + 4s), true);
  ASSERT_TRUE(writer.recordEnd({.time = kTen, .delivered = 1, .failed = 0, .summary = ""}));
  EXPECT_EQ(writer.nextSyncDue(), kT0 + 5s);
  EXPECT_EQ(writer.syncIfDue(kT0 + 4500ms), false);

  // finish syncs what waits, whatever the interval.
  EXPECT_TRUE(writer.finish().has_value());
  EXPECT_EQ(writer.nextSyncDue(), std::nullopt);
  // The header's, the two at kT0 + 1s and kT0 + 4s, and the one in finish.
  EXPECT_EQ(disk.waitedSyncs, 4);
}

TEST(JournalWriterTest, ASyncStartedIsNotWaitedForAndCoversOnlyWhatCameBeforeIt) {
  const TempDir dir;
  SlowDisk disk;
  auto created = JournalWriter::create(directoryOf(dir), 7, header(), kT0, disk);
  ASSERT_TRUE(created.has_value()) << created.error().text;
  JournalWriter& writer = *created;
  EXPECT_EQ(disk.waitedSyncs, 1);  // the header is on the disk before the run goes on

  ASSERT_TRUE(writer.recordStarted({.recipient = 1, .time = kTen}));
  EXPECT_EQ(writer.syncIfDue(kT0 + 1s), true);
  EXPECT_TRUE(disk.underWay);
  // While it lasts, the loop is woken to look for its end, not for another sync.
  EXPECT_EQ(writer.nextSyncDue(), kT0 + 1s + notifier::kJournalSyncPollInterval);
  ASSERT_TRUE(writer.recordDelivered({.recipient = 1, .attempts = 1, .time = kTen}));
  // More than a second has passed, but the first sync is still running, so this call just looks
  // and sets the time of the next look.
  EXPECT_EQ(writer.syncIfDue(kT0 + 2500ms), false);
  EXPECT_EQ(writer.nextSyncDue(), kT0 + 2500ms + notifier::kJournalSyncPollInterval);
  EXPECT_EQ(disk.startedSyncs, 1);

  // Once it ends, the record written meanwhile is due for the next, a second after the last began.
  disk.done = true;
  // One call does both: it collects the end of the first sync and, as the delivery was written
  // after that sync began, starts a second.
  EXPECT_EQ(writer.syncIfDue(kT0 + 2600ms), true);
  EXPECT_EQ(disk.startedSyncs, 2);
  disk.done = true;
  EXPECT_EQ(writer.syncIfDue(kT0 + 4s), false);
  EXPECT_EQ(writer.nextSyncDue(), std::nullopt);

  // finish waits for a sync under way, then syncs what came after it began.
  ASSERT_TRUE(writer.recordEnd({.time = kTen, .delivered = 1, .failed = 0, .summary = ""}));
  EXPECT_EQ(writer.syncIfDue(kT0 + 5s), true);
  // Written while the third sync runs, so that sync doesn't count for it and finish needs one of
  // its own.
  ASSERT_TRUE(
      writer.recordStopped({.time = kTen, .signal = "SIGTERM", .started = 1, .recipients = 3}));
  EXPECT_TRUE(writer.finish().has_value());
  EXPECT_FALSE(disk.underWay);
  // The header's and the last one in finish; the three started syncs are counted by endsSeen.
  EXPECT_EQ(disk.waitedSyncs, 2);
  EXPECT_EQ(disk.endsSeen, 3);
}

TEST(JournalWriterTest, ASyncAskedForSoonIsDueAtOnceAndSyncedThroughCountsWhatEndedSyncsCovered) {
  // The disk that can't start syncs leaves at the continue below, as the rest is about a sync that
  // is still under way.
  for (const bool canStart : {true, false}) {
    const TempDir dir;
    SlowDisk disk;
    disk.canStart = canStart;
    auto created = JournalWriter::create(directoryOf(dir), 7, header(), kT0, disk);
    ASSERT_TRUE(created.has_value()) << created.error().text;
    JournalWriter& writer = *created;
    EXPECT_EQ(writer.written(), 1u);
    EXPECT_EQ(writer.syncedThrough(), 1u) << "the header";

    ASSERT_TRUE(writer.recordStarted({.recipient = 1, .time = kTen}));
    writer.syncSoon();
    EXPECT_LE(writer.nextSyncDue(), kT0 + 5ms) << "due at once, not a second after the last";
    EXPECT_EQ(writer.syncIfDue(kT0 + 5ms), true);
    if (!canStart) {
      // Waited for: on the disk when syncIfDue returns.
      EXPECT_EQ(writer.syncedThrough(), 2u);
      EXPECT_TRUE(writer.syncsWaitedFor());
      continue;
    }
    EXPECT_FALSE(writer.syncsWaitedFor());
    EXPECT_EQ(writer.syncedThrough(), 1u) << "not before the sync has ended";
    // A sync asked for soon has a poll interval of its own, apart from the one used for regular
    // syncs.
    EXPECT_EQ(writer.nextSyncDue(), kT0 + 5ms + notifier::kJournalSoonSyncPollInterval);

    // Asked for again while one is under way: started as soon as that one has ended.
    ASSERT_TRUE(writer.recordDelivered({.recipient = 1, .attempts = 1, .time = kTen}));
    writer.syncSoon();
    EXPECT_EQ(writer.syncIfDue(kT0 + 7ms), false);
    disk.done = true;
    // The request made while the first sync ran is kept until that sync ends, so the second starts
    // 4ms after the first began and not a second after.
    EXPECT_EQ(writer.syncIfDue(kT0 + 9ms), true);
    EXPECT_EQ(writer.syncedThrough(), 2u) << "the first sync covered the header and the start";
    disk.done = true;
    EXPECT_EQ(writer.syncIfDue(kT0 + 11ms), false);
    EXPECT_EQ(writer.syncedThrough(), 3u);
  }
}

TEST(JournalWriterTest, ASyncStartedThatFailsFailsTheJournal) {
  const TempDir dir;
  SlowDisk disk;
  auto created = JournalWriter::create(directoryOf(dir), 7, header(), kT0, disk);
  ASSERT_TRUE(created.has_value()) << created.error().text;
  JournalWriter& writer = *created;
  ASSERT_TRUE(writer.recordStarted({.recipient = 1, .time = kTen}));
  EXPECT_EQ(writer.syncIfDue(kT0 + 1s), true);

  disk.done = true;
  disk.failWith = EIO;
  // Comes just 10ms after the start: the end of a sync is collected without waiting for the next
  // second.
  const auto looked = writer.syncIfDue(kT0 + 1010ms);
  ASSERT_FALSE(looked.has_value());
  EXPECT_EQ(looked.error().text, writeFailure(writer.path(), EIO));
  EXPECT_EQ(writer.nextSyncDue(), std::nullopt);
  EXPECT_FALSE(writer.recordDelivered({.recipient = 1, .attempts = 1, .time = kTen}).has_value());
  EXPECT_FALSE(writer.finish().has_value());
}

TEST(JournalWriterTest, TheSystemsSyncStartedEndsWithTheRecordsOnTheFile) {
  const TempDir dir;
  auto created = JournalWriter::create(directoryOf(dir), 7, header(), kT0);
  ASSERT_TRUE(created.has_value()) << created.error().text;
  JournalWriter& writer = *created;
  ASSERT_TRUE(writer.recordStarted({.recipient = 1, .time = kTen}));
  EXPECT_EQ(writer.syncIfDue(kT0 + 1s), true);
  // Comes after the sync was asked for, so finish has something left to do.
  ASSERT_TRUE(writer.recordDelivered({.recipient = 1, .attempts = 1, .time = kTen}));
  // Whether the kernel synced it for us or we waited, finish leaves nothing under way or pending.
  EXPECT_TRUE(writer.finish().has_value());
  EXPECT_EQ(writer.nextSyncDue(), std::nullopt);
  EXPECT_EQ(linesOf(contentOf(writer.path())).size(), 3u);
  // A second writer on the same device starts its own sync and finds its own end.
  auto second = JournalWriter::create(directoryOf(dir), 8, header(), kT0);
  ASSERT_TRUE(second.has_value()) << second.error().text;
  // Number 8 keeps this file's name apart from the first writer's, as both have the same start
  // time.
  ASSERT_TRUE(second->recordStarted({.recipient = 2, .time = kTen}));
  EXPECT_EQ(second->syncIfDue(kT0 + 1s), true);
  EXPECT_TRUE(second->finish().has_value());
}

}  // namespace
