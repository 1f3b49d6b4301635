// Reading a journal back, for --resume and --retry-failed: who was delivered, who failed and why,
// whose outcome is unknown, whom no run reached, and how the last run ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "notifier/journal/journal_directory.h"
#include "notifier/journal/journal_failure.h"
#include "notifier/journal/journal_file_name.h"
#include "notifier/journal/journal_ledger.h"
#include "notifier/journal/journal_record.h"

namespace notifier {

// A recipient's standing in coarse terms: failures of every kind as one.
enum class RecipientState : std::uint8_t {
  kNotStarted,  // no segment started it, or every start was handed back (not sent for a limit)
  kUnknown,     // started, and no outcome followed: the post may or may not have reached WeChat
  kDelivered,
  kFailed,  // retryable, uncertain or for good: see JournalContents::retryable and uncertain
};

struct JournalCounts {
  std::size_t delivered = 0;
  std::size_t failed = 0;
  std::size_t failedRetryable = 0;  // of `failed`, those --retry-failed sends to again
  std::size_t failedUncertain = 0;  // of `failed`, those WeChat may have taken
  std::size_t unknown = 0;
  std::size_t notStarted = 0;

  bool operator==(const JournalCounts&) const = default;
};

// The counts of a ledger's standings, in the terms above.
JournalCounts journalCountsOf(const StandingCounts& standings);

// One journal as read: its segments, and its ledger replayed from every record.
class JournalContents {
 public:
  // The first segment's run record, and the last one's (the same record for a single segment).
  const RunRecord& firstRun() const { return firstRun_; }
  const RunRecord& lastRun() const { return lastRun_; }
  std::size_t segments() const { return segments_; }
  // N: positions run from 1 to N.
  std::size_t recipients() const { return firstRun_.recipients; }

  // The state of the recipient at `position`; kNotStarted for a position outside 1..N.
  RecipientState state(std::size_t position) const;
  // Whether the failed recipient at `position` may be sent to again (the post never reached
  // WeChat, or WeChat did not take it); false unless it failed.
  bool retryable(std::size_t position) const;
  // Whether the failed recipient's post went out whole and got no answer that said what became
  // of it; false unless it failed.
  bool uncertain(std::size_t position) const;
  // The cause of the failed recipient at `position`; empty unless it failed.
  std::string_view cause(std::size_t position) const;

  JournalCounts counts() const { return journalCountsOf(ledger_.counts()); }
  // The recipients failed by the end of the journal, counted by cause.
  std::map<std::string, std::size_t> failedByCause() const { return ledger_.failedByCause(); }
  // Where every recipient stands after the journal's last record.
  const JournalLedger& ledger() const { return ledger_; }

  // The last segment's end record, when it ran to its end; nullopt otherwise.
  const std::optional<EndRecord>& lastEnd() const { return lastEnd_; }
  // The last segment's end record, when a signal stopped it; nullopt otherwise.
  const std::optional<StoppedRecord>& lastStop() const { return lastStop_; }
  // Whether the last segment has an end record of either kind: false after a kill or a crash.
  bool lastSegmentEnded() const { return lastEnd_.has_value() || lastStop_.has_value(); }
  // Whether the file's last line lacked its line feed (a write cut short by a kill) and was
  // passed over.
  bool lastLineCut() const { return lastLineCut_; }

 private:
  friend std::expected<JournalContents, JournalFailure> readJournal(int fd,
                                                                    const std::string& path);

  // Takes the next record; fails with the reason the file is refused.
  std::expected<void, std::string> apply(const JournalRecord& record);
  std::expected<void, std::string> startSegment(const RunRecord& run);
  std::expected<void, std::string> reserve(const ReservedRecord& reserved);
  // The segment ended with no end record: each recipient it reserved and did not start may have
  // been posted to (its started record lost with the rest of the file's tail), and is read as
  // started, with no outcome.
  void settleReservations();

  RunRecord firstRun_;
  RunRecord lastRun_;
  std::size_t segments_ = 0;
  JournalLedger ledger_;
  std::optional<EndRecord> lastEnd_;
  std::optional<StoppedRecord> lastStop_;
  bool lastLineCut_ = false;
  // By position - 1, made at the first reservation: whether the current segment reserved the
  // recipient and has not started it; and the positions it reserved, in the order reserved.
  std::vector<bool> reserved_;
  std::vector<std::size_t> reservedList_;
  std::size_t reservedCount_ = 0;
};

// Reads the journal open for reading on `fd`; `path` names it in the texts. A last line without
// its line feed is passed over (lastLineCut). A recipient reserved and not started by a segment
// without an end record reads as started with no outcome (ReservedRecord).
// Fails as kDamaged with "journal <path> line <L>: <reason>" for any other damage, refusing the
// whole file: a line that is not a record (parseJournalLine), a record before the first run
// record, a run record whose identity or number of recipients differs from the first's, a position
// above N, a record after its segment's end record. Fails as kUnreadable with "cannot read journal
// <path>: <reason>" when it cannot be read or is not a regular file, and as kNoRecord with
// "journal <path> holds no run record" when it holds no whole line. Reads the file once, a chunk
// at a time; never throws but for a lack of memory.
std::expected<JournalContents, JournalFailure> readJournal(int fd, const std::string& path);
// Opens the journal at `path`, never through a symbolic link, and reads it as above.
std::expected<JournalContents, JournalFailure> readJournal(const std::string& path);

// Reads only the run record that starts the journal open on `fd`: enough to tell whose run it is
// without reading all of it. Fails as readJournal does, the first line being the only one read.
// Never throws but for a lack of memory.
std::expected<RunRecord, JournalFailure> readJournalHeader(int fd, const std::string& path);
// Opens the journal at `path`, never through a symbolic link, and reads its header as above.
std::expected<RunRecord, JournalFailure> readJournalHeader(const std::string& path);

// A journal of a directory: its file's name there, its path for texts, and what its name says.
struct JournalEntry {
  std::string fileName;
  std::string path;
  JournalName name;
};

// Opens `journal` in `directory` (JournalDirectory::openFile: no link, no file of another user)
// and reads it, or its header, as above. Fails as kUnreadable with "cannot read journal <path>:
// <reason>" when it cannot be opened.
std::expected<JournalContents, JournalFailure> readJournal(const JournalDirectory& directory,
                                                           const JournalEntry& journal);
std::expected<RunRecord, JournalFailure> readJournalHeader(const JournalDirectory& directory,
                                                           const JournalEntry& journal);

// The journals in `directory` (regular files of this run's owners, JournalDirectory::
// regularFileNames, named as journalFileName names them or in the older form), newest first: by
// sequence number, then (for journals named before sequence numbers) by start time, then by
// name. Fails as kUnreadable with "cannot list journals in <directory>: <reason>" when the
// directory cannot be read.
std::expected<std::vector<JournalEntry>, JournalFailure> journalsNewestFirst(
    const JournalDirectory& directory);

// The sequence number for a new journal beside `journals`: one above the highest, 1 for none.
std::uint64_t nextJournalSequence(const std::vector<JournalEntry>& journals);

}  // namespace notifier
