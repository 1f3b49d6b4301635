#include "notifier/run/run_ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "notifier/base/file_io.h"
#include "temp_dir.h"

namespace {

using notifier::JournalRequest;
using notifier::Retry;
using notifier::RunLedger;

const std::string kIdentity(64, 'e');

notifier::JournalDirectory directoryOf(const TempDir& dir) {
  return notifier::JournalDirectory::open(dir.path("")).value();
}

std::string fileNameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::string contentOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A journal of seven, after a run killed in the middle: 1 delivered, 2 failed for good, 3 failed
// but may pass, 4 started with no outcome, 5 posted with no answer, 6 and 7 never started. As
// written before reservations existed: its reservation records are taken out again, which also
// shows that such a journal still reads.
std::string writeKilledRun(const TempDir& dir) {
  std::string path;
  {
    auto journal = RunLedger::start(directoryOf(dir), 1, kIdentity, 7, 2);
    EXPECT_TRUE(journal.has_value()) << journal.error().text;
    for (std::size_t position = 1; position <= 5; ++position) {
      EXPECT_TRUE(journal->started(position).has_value());
    }
    EXPECT_TRUE(journal->finished(1, {}, 1).has_value());
    EXPECT_TRUE(journal->finished(2, notifier::failedDelivery("errcode 45015", "x"), 1));
    EXPECT_TRUE(journal->finished(
        3, notifier::failedDelivery("token cache unreachable", "x", Retry::kMayPass), 0));
    EXPECT_TRUE(journal->finished(
        5, notifier::failedDelivery("no answer from WeChat", "x", Retry::kUncertain), 1));
    path = journal->journal()->path();
  }
  std::string older;
  for (const std::string& line : linesOf(contentOf(path))) {
    if (line.find(R"("record":"reserved")") == std::string::npos) older.append(line).append("\n");
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << older;
  return path;
}

// A disk whose syncs started end only when the test says (done), failing when it says; or,
// without canStart, a disk that syncs only while the writer waits.
class SlowDisk final : public notifier::JournalDevice {
 public:
  bool write(int fd, std::string_view bytes) override { return notifier::writeAll(fd, bytes); }
  bool sync(int fd) override {
    ++waitedSyncs;
    onDisk = sizeOf(fd);
    if (headerBytes == 0) headerBytes = onDisk;
    return true;
  }
  bool startSync(int fd) override {
    if (!canStart) return false;
    EXPECT_FALSE(underWay) << "a second sync started before the first ended";
    underWay = true;
    covering = sizeOf(fd);
    if (headerBytes == 0) headerBytes = covering;
    return true;
  }
  std::optional<bool> syncEnded(bool wait) override {
    if (!underWay) return true;
    if (!wait && !done) return std::nullopt;
    underWay = false;
    done = false;
    if (failWith != 0) {
      errno = failWith;
      return false;
    }
    onDisk = covering;
    return true;
  }

  // With measure, how many of the file's bytes the syncs that ended put on the disk.
  bool measure = false;
  std::size_t covering = 0;
  std::size_t onDisk = 0;
  std::size_t headerBytes = 0;  // what the first sync covered
  bool canStart = true;
  bool underWay = false;
  bool done = false;
  int failWith = 0;
  int waitedSyncs = 0;

 private:
  std::size_t sizeOf(int fd) const {
    if (!measure) return 0;
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    return static_cast<std::size_t>(status.st_size);
  }
};

std::vector<std::size_t> sentTo(const RunLedger& journal) {
  std::vector<std::size_t> positions;
  for (std::size_t position = 0; position <= 8; ++position) {
    if (journal.sendsTo(position)) positions.push_back(position);
  }
  return positions;
}

TEST(RunJournalTest, EachRequestSendsToWhomTheJournalLeavesToIt) {
  struct Case {
    JournalRequest request;
    std::vector<std::size_t> sendsTo;
  };
  const Case cases[] = {
      {JournalRequest::kResume, {6, 7}},
      {JournalRequest::kResumeUnknown, {4, 5, 6, 7}},
      {JournalRequest::kRetryFailed, {3}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = writeKilledRun(dir);
    const auto contents = notifier::readJournal(path);
    ASSERT_TRUE(contents.has_value()) << contents.error().text;
    const auto journal =
        RunLedger::resume(directoryOf(dir), fileNameOf(path), *contents, c.request, 2);
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    EXPECT_EQ(sentTo(*journal), c.sendsTo);
    EXPECT_EQ(journal->toSend(), c.sendsTo.size());
    EXPECT_EQ(journal->ledger().segmentCounts().total(), 0u) << "nothing taken yet";
  }
}

TEST(RunJournalTest, TheLedgerTakesEachRecordWrittenAndAgreesWithTheFileReadBack) {
  using notifier::Standing;
  TempDir dir;
  const std::string path = writeKilledRun(dir);
  notifier::StandingCounts inRun;
  {
    const auto contents = notifier::readJournal(path);
    ASSERT_TRUE(contents.has_value()) << contents.error().text;
    auto journal = RunLedger::resume(directoryOf(dir), fileNameOf(path), *contents,
                                     JournalRequest::kResumeUnknown, 2);
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    ASSERT_TRUE(journal->started(4).has_value());
    ASSERT_TRUE(journal->started(6).has_value());
    ASSERT_TRUE(journal->started(7).has_value());
    EXPECT_EQ(journal->ledger().standing(6), Standing::kInFlight);
    ASSERT_TRUE(journal->finished(4, {}, 1).has_value());
    // Refused for a limit: handed back, not this run's.
    ASSERT_TRUE(
        journal->notSent(7, notifier::failedDelivery("errcode 45009", "x").error()).has_value());
    EXPECT_EQ(journal->ledger().standing(7), Standing::kNotStarted);
    EXPECT_EQ(journal->ledger().segmentCounts().total(), 2u) << "4 and 6";
    EXPECT_EQ(journal->ledger().segmentCounts()[Standing::kDelivered], 1u);
    ASSERT_TRUE(journal->stopped("SIGTERM").has_value());
    inRun = journal->ledger().counts();
  }
  const auto after = notifier::readJournal(path);
  ASSERT_TRUE(after.has_value()) << after.error().text;
  EXPECT_EQ(after->segments(), 2u);
  EXPECT_EQ(after->lastStop()->started, 6u);
  EXPECT_EQ(after->ledger().counts(), inRun);
  EXPECT_EQ(after->ledger().segmentCounts().total(), 2u);
  EXPECT_EQ(after->counts(), (notifier::JournalCounts{.delivered = 2,
                                                      .failed = 3,
                                                      .failedRetryable = 1,
                                                      .failedUncertain = 1,
                                                      .unknown = 1,
                                                      .notStarted = 1}));
}

TEST(RunJournalTest, APostIsClearedOnlyOnceTheSyncOfItsReservationHasEnded) {
  TempDir dir;
  SlowDisk disk;
  auto journal = RunLedger::start(directoryOf(dir), 1, kIdentity, 6, 2, disk);
  ASSERT_TRUE(journal.has_value()) << journal.error().text;
  const auto now = RunLedger::Clock::now();

  // The first start reserves itself and the two after it, and starts that record's sync.
  ASSERT_TRUE(journal->started(1).has_value());
  EXPECT_TRUE(disk.underWay);
  ASSERT_TRUE(journal->started(2).has_value());
  EXPECT_FALSE(journal->cleared(1));
  EXPECT_FALSE(journal->cleared(2));
  ASSERT_TRUE(journal->syncIfDue(now).has_value());
  EXPECT_FALSE(journal->cleared(1)) << "the sync has not ended";

  // Once it has, both go; and the journal reserves ahead again, one at a time at two at once.
  disk.done = true;
  ASSERT_TRUE(journal->syncIfDue(now).has_value());
  EXPECT_TRUE(journal->cleared(1));
  EXPECT_TRUE(journal->cleared(2));
  EXPECT_TRUE(disk.underWay) << "the next reservation's sync starts at once";
  ASSERT_TRUE(journal->started(3).has_value());
  EXPECT_TRUE(journal->cleared(3)) << "reserved by the first record, on the disk";
  ASSERT_TRUE(journal->started(4).has_value());
  EXPECT_FALSE(journal->cleared(4)) << "reserved by the record whose sync is under way";
  disk.done = true;
  ASSERT_TRUE(journal->syncIfDue(now).has_value());
  EXPECT_TRUE(journal->cleared(4));

  const std::vector<std::string> lines = linesOf(contentOf(journal->journal()->path()));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_NE(lines[1].find(R"("record":"reserved","recipients":[[1,3]])"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("record":"started","recipient":1,)"), std::string::npos);
  EXPECT_NE(lines[4].find(R"("record":"reserved","recipients":[[4,4]])"), std::string::npos);
  EXPECT_NE(lines[6].find(R"("record":"started","recipient":4,)"), std::string::npos);
  EXPECT_NE(lines[7].find(R"("record":"reserved","recipients":[[5,6]])"), std::string::npos);
}

TEST(RunJournalTest, AFailedSyncClearsNothingMoreAndFailsTheJournal) {
  TempDir dir;
  SlowDisk disk;
  auto journal = RunLedger::start(directoryOf(dir), 1, kIdentity, 6, 2, disk);
  ASSERT_TRUE(journal.has_value()) << journal.error().text;
  ASSERT_TRUE(journal->started(1).has_value());
  disk.done = true;
  disk.failWith = EIO;
  const auto looked = journal->syncIfDue(RunLedger::Clock::now());
  ASSERT_FALSE(looked.has_value());
  EXPECT_NE(looked.error().text.find("cannot write journal"), std::string::npos);
  EXPECT_FALSE(journal->cleared(1));
  EXPECT_FALSE(journal->started(2).has_value());
  // 2 was reserved with 1, and no end record will come: the file reads it as possibly posted to,
  // and so does the run.
  EXPECT_EQ(journal->ledger().standing(2), notifier::Standing::kInFlight);
  EXPECT_EQ(journal->ledger().standing(4), notifier::Standing::kNotStarted);
}

TEST(RunJournalTest, WithoutAnAsynchronousSyncTheReservationIsSyncedBeforeTheStartIsRecorded) {
  TempDir dir;
  SlowDisk disk;
  disk.canStart = false;
  auto journal = RunLedger::start(directoryOf(dir), 1, kIdentity, 4, 1, disk);
  ASSERT_TRUE(journal.has_value()) << journal.error().text;
  EXPECT_EQ(disk.waitedSyncs, 1) << "the header";
  ASSERT_TRUE(journal->started(1).has_value());
  EXPECT_EQ(disk.waitedSyncs, 2);
  EXPECT_TRUE(journal->cleared(1));
  // One ahead at one at a time: each start reserves the next, synced before it returns.
  ASSERT_TRUE(journal->started(2).has_value());
  EXPECT_EQ(disk.waitedSyncs, 3);
  EXPECT_TRUE(journal->cleared(2));
  const std::vector<std::string> lines = linesOf(contentOf(journal->journal()->path()));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[1].find(R"("recipients":[[1,2]])"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("record":"started","recipient":1,)"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("record":"started","recipient":2,)"), std::string::npos);
  EXPECT_NE(lines[4].find(R"("recipients":[[3,3]])"), std::string::npos);
}

TEST(RunJournalTest, ARecipientReservedAndNotStartedIsUnknownOnlyWhenTheRunDidNotEnd) {
  using notifier::RecipientState;
  // Killed; killed after the sending was over (its end record not written, say); stopped.
  for (const int how : {0, 1, 2}) {
    const bool ended = how > 0;
    TempDir dir;
    SlowDisk disk;
    disk.canStart = false;
    std::string path;
    {
      auto journal = RunLedger::start(directoryOf(dir), 1, kIdentity, 6, 2, disk);
      ASSERT_TRUE(journal.has_value()) << journal.error().text;
      ASSERT_TRUE(journal->started(1).has_value());
      ASSERT_TRUE(journal->finished(1, {}, 1).has_value());
      if (ended) {
        ASSERT_TRUE(journal->noMoreStarts().has_value());
      }
      if (how == 2) {
        ASSERT_TRUE(journal->stopped("SIGTERM").has_value());
      }
      path = journal->journal()->path();
    }
    const auto contents = notifier::readJournal(path);
    ASSERT_TRUE(contents.has_value()) << contents.error().text;
    EXPECT_EQ(contents->state(1), RecipientState::kDelivered);
    const RecipientState reserved = ended ? RecipientState::kNotStarted : RecipientState::kUnknown;
    EXPECT_EQ(contents->state(2), reserved) << ended;
    EXPECT_EQ(contents->state(3), reserved) << ended;
    EXPECT_EQ(contents->state(4), RecipientState::kNotStarted);

    // A resume of the killed run leaves the reserved to --resume=unknown, and its own
    // reservations go when it ends.
    const auto resumed = RunLedger::resume(directoryOf(dir), fileNameOf(path), *contents,
                                           JournalRequest::kResume, 2, disk);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().text;
    EXPECT_EQ(sentTo(*resumed), ended ? (std::vector<std::size_t>{2, 3, 4, 5, 6})
                                      : (std::vector<std::size_t>{4, 5, 6}));
  }
}

// A run of 40 at three at once, its steps in a pseudo-random order, cut by a power cut after each
// of its records in turn, the disk keeping what the last sync that ended covered and any part of
// what came after: every recipient whose post went out reads as possibly sent, and at most twice
// the sends at once read as unknown.
TEST(RunJournalTest, APowerCutAnywhereLeavesNoPostedRecipientNotStartedAndAtMostTwiceCUnknown) {
  using notifier::RecipientState;
  constexpr std::size_t kRecipients = 40;
  constexpr std::size_t kAtOnce = 3;
  TempDir dir;
  SlowDisk disk;
  disk.measure = true;
  std::string path;
  std::vector<std::size_t> underway;            // started
  std::map<std::size_t, std::size_t> postedAt;  // bytes on the disk when its post went out
  {
    auto journal = RunLedger::start(directoryOf(dir), 1, kIdentity, kRecipients, kAtOnce, disk);
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    path = journal->journal()->path();
    std::size_t next = 1;
    std::uint32_t seed = 12345;
    const auto roll = [&seed](std::size_t sides) {
      seed = seed * 1103515245u + 12345u;
      return static_cast<std::size_t>((seed >> 16) % sides);
    };
    for (int step = 0; next <= kRecipients || !underway.empty(); ++step) {
      ASSERT_LT(step, 100000);
      const std::size_t which = underway.empty() ? 0 : roll(underway.size());
      switch (roll(4)) {
        case 0:
          if (next > kRecipients || underway.size() == kAtOnce) break;
          ASSERT_TRUE(journal->started(next).has_value());
          underway.push_back(next++);
          break;
        case 1:
          disk.done = true;
          ASSERT_TRUE(journal->syncIfDue(RunLedger::Clock::now()).has_value());
          break;
        case 2:
          if (underway.empty() || postedAt.contains(underway[which])) break;
          if (journal->cleared(underway[which])) postedAt[underway[which]] = disk.onDisk;
          break;
        default:
          if (underway.empty() || !postedAt.contains(underway[which])) break;
          ASSERT_TRUE(journal->finished(underway[which], {}, 1).has_value());
          underway.erase(underway.begin() + static_cast<std::ptrdiff_t>(which));
          break;
      }
    }
  }
  const std::string whole = contentOf(path);
  ASSERT_EQ(postedAt.size(), kRecipients);
  // The disk keeps the first `kept` bytes; a line cut short is passed over, so a cut anywhere in
  // a line reads as the cut at its start.
  TempDir cut;
  for (std::size_t kept = disk.headerBytes; kept <= whole.size();
       kept = whole.find('\n', kept) + 1) {
    const auto contents = notifier::readJournal(cut.write("cut.jsonl", whole.substr(0, kept)));
    ASSERT_TRUE(contents.has_value()) << contents.error().text;
    EXPECT_LE(contents->counts().unknown, 2 * kAtOnce) << "kept " << kept;
    for (const auto& [position, onDisk] : postedAt) {
      if (kept < onDisk) continue;
      EXPECT_NE(contents->state(position), RecipientState::kNotStarted)
          << "recipient " << position << " was posted to and reads as not started, kept " << kept;
    }
    if (kept == whole.size()) break;
  }
}

}  // namespace
