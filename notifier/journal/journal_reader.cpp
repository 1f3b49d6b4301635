/*
 * Replays a journal into a JournalContents, and lists a directory's journals in order.
 * readJournal() cuts the file into lines, parses each and gives the record to
 * JournalContents::apply(), which checks how segments follow one another and then passes it to the
 * ledger; the first fault ends the reading. Reservation records stop short of the ledger: they are
 * held beside it, and become made-up started records if their segment turns out to have no end
 * record. The overloads taking a path or a directory open a descriptor, keep its ownership and
 * call those taking an fd.
 */
#include "notifier/journal/journal_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include "notifier/base/unique_fd.h"

namespace notifier {
namespace {

// The journal is read this many bytes at a time: a journal of a million recipients runs to a few
// hundred megabytes, which is never held whole.
constexpr std::size_t kReadChunk = 64 * 1024;
// O_NONBLOCK: opening a FIFO must never wait for a writer (it is refused as no regular file).
constexpr int kJournalReadFlags = O_RDONLY | O_NONBLOCK;

// Returning the std::unexpected itself lets one helper serve both the whole reading and the header
// reading, whose value types differ.
std::unexpected<JournalFailure> lineFault(const std::string& path, std::size_t line,
                                          std::string_view reason) {
  std::string text = "journal ";
  text.append(path).append(" line ").append(std::to_string(line)).append(": ").append(reason);
  return failure(JournalFault::kDamaged, std::move(text));
}

std::unexpected<JournalFailure> unreadable(const std::string& path, std::string_view reason) {
  return failure(JournalFault::kUnreadable, pathFailureText("cannot read journal", path, reason));
}

std::unexpected<JournalFailure> unreadable(const std::string& path, int error) {
  return failure(JournalFault::kUnreadable, pathFailureText("cannot read journal", path, error));
}

std::unexpected<JournalFailure> noRecord(const std::string& path) {
  std::string text = "journal ";
  text.append(path).append(" holds no run record");
  return failure(JournalFault::kNoRecord, std::move(text));
}

}  // namespace

// Failures for good have no field of their own, so failed can exceed the two kinds beside it: with
// 5 failed, 2 retryable and 1 uncertain, the other 2 are for good.
JournalCounts journalCountsOf(const StandingCounts& standings) {
  return {.delivered = standings[Standing::kDelivered],
          .failed = standings.failed(),
          .failedRetryable = standings[Standing::kFailedRetryable],
          .failedUncertain = standings[Standing::kFailedUncertain],
          .unknown = standings[Standing::kInFlight],
          .notStarted = standings[Standing::kNotStarted]};
}

RecipientState JournalContents::state(std::size_t position) const {
  switch (ledger_.standing(position)) {
    case Standing::kNotStarted:
      return RecipientState::kNotStarted;
    case Standing::kInFlight:
      return RecipientState::kUnknown;
    case Standing::kDelivered:
      return RecipientState::kDelivered;
    case Standing::kFailedRetryable:
    case Standing::kFailedUncertain:
    case Standing::kFailedForGood:
      break;
  }
  return RecipientState::kFailed;
}

bool JournalContents::retryable(std::size_t position) const {
  return ledger_.standing(position) == Standing::kFailedRetryable;
}

bool JournalContents::uncertain(std::size_t position) const {
  return ledger_.standing(position) == Standing::kFailedUncertain;
}

std::string_view JournalContents::cause(std::size_t position) const {
  return ledger_.cause(position);
}

std::expected<void, std::string> JournalContents::apply(const JournalRecord& record) {
  if (const auto* run = std::get_if<RunRecord>(&record)) {
    // Must come before startSegment(), which clears the end records tested here, and before the
    // ledger takes the run record, so that the recipients left over count for the old segment and
    // not for the new one.
    if (segments_ > 0 && !lastSegmentEnded()) settleReservations();
    if (auto started = startSegment(*run); !started) return started;
    return ledger_.apply(record);
  }
  if (segments_ == 0) return std::unexpected(std::string("a record before any run record"));
  if (lastSegmentEnded()) {
    return std::unexpected(std::string("a record after its run's end record"));
  }
  if (const auto* reserved = std::get_if<ReservedRecord>(&record)) return reserve(*reserved);
  // A start uses up its reservation. Only the flag and the count change; the position stays in
  // reservedList_, which is why settleReservations() looks at the flag again. A position above N
  // skips this and is left to the ledger to refuse.
  if (const auto* started = std::get_if<StartedRecord>(&record);
      started != nullptr && reservedCount_ > 0 && started->recipient <= reserved_.size() &&
      reserved_[started->recipient - 1]) {
    reserved_[started->recipient - 1] = false;
    --reservedCount_;
  }
  // An unreserved record drops the reservations but is no end record: lastSegmentEnded() stays
  // false, so outcomes of posts already started may still follow it.
  const bool ends = std::holds_alternative<EndRecord>(record) ||
                    std::holds_alternative<StoppedRecord>(record) ||
                    std::holds_alternative<UnreservedRecord>(record);
  if (const auto* end = std::get_if<EndRecord>(&record)) {
    lastEnd_ = *end;
  } else if (const auto* stopped = std::get_if<StoppedRecord>(&record)) {
    lastStop_ = *stopped;
  }
  // A segment that ended cleanly, or said it starts nobody more, started every recipient it
  // posted to: the rest of its reservations went unused.
  if (ends) {
    for (const std::size_t position : reservedList_) reserved_[position - 1] = false;
    reservedList_.clear();
    reservedCount_ = 0;
  }
  return ledger_.apply(record);
}

std::expected<void, std::string> JournalContents::reserve(const ReservedRecord& reserved) {
  const std::size_t recipients = ledger_.recipients();
  // Checked before any flag is set, so a refused reservation changes nothing. Looking at the last
  // range alone relies on the ranges being in ascending order.
  if (reserved.recipients.empty() || reserved.recipients.back().last > recipients) {
    std::string reason = "a reservation above the run's ";
    reason.append(std::to_string(recipients)).append(" recipients");
    return std::unexpected(std::move(reason));
  }
  if (reserved_.empty()) reserved_.assign(recipients, false);
  for (const PositionRange& range : reserved.recipients) {
    for (std::size_t position = range.first; position <= range.last; ++position) {
      // Ranges 3-5 and 5-7 list position 5 once. A position reserved, started and reserved again
      // is listed twice, though, since its flag was cleared in between.
      if (reserved_[position - 1]) continue;
      reserved_[position - 1] = true;
      reservedList_.push_back(position);
      ++reservedCount_;
    }
  }
  return {};
}

// A recipient that stood failed and was reserved for another try also becomes started with no
// outcome here: the new post may have gone out, so the old failure no longer says where it stands.
void JournalContents::settleReservations() {
  for (const std::size_t position : reservedList_) {
    if (!reserved_[position - 1]) continue;
    // Clearing the flag first makes a second listing of the same position a no-op, so each
    // recipient is started once.
    reserved_[position - 1] = false;
    // Within 1..N: reserve() checked it.
    static_cast<void>(ledger_.apply(StartedRecord{.recipient = position, .time = {}}));
  }
  reservedList_.clear();
  reservedCount_ = 0;
}

std::expected<void, std::string> JournalContents::startSegment(const RunRecord& run) {
  // The ledger is made once, sized by the first run record; later segments go on from the
  // standings it holds. Their identity and number of recipients must match, or its positions would
  // mean other people.
  if (segments_ == 0) {
    firstRun_ = run;
    ledger_ = JournalLedger(run.recipients);
  } else if (run.identity != firstRun_.identity) {
    return std::unexpected(
        std::string("a run record whose identity differs from the first run's: another message, "
                    "list or app id"));
  } else if (run.recipients != firstRun_.recipients) {
    std::string reason = "a run record of ";
    reason.append(std::to_string(run.recipients))
        .append(" recipients where the first run had ")
        .append(std::to_string(firstRun_.recipients));
    return std::unexpected(std::move(reason));
  }
  lastRun_ = run;
  ++segments_;
  // Opens the segment to records again: after an end record, apply() accepts nothing but a run
  // record until these are cleared.
  lastEnd_.reset();
  lastStop_.reset();
  return {};
}

std::expected<JournalContents, JournalFailure> readJournal(int fd, const std::string& path) {
  struct stat status {};
  // For a negative fd, errno is still the one the caller's open() left, so nothing that may change
  // errno belongs before this test.
  if (fd < 0 || ::fstat(fd, &status) != 0) return unreadable(path, errno);
  if (!S_ISREG(status.st_mode)) return unreadable(path, "not a regular file");

  JournalContents contents;
  std::string pending;  // bytes read after the last line feed
  std::size_t lineNumber = 0;
  std::array<char, kReadChunk> chunk{};
  while (true) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unreadable(path, errno);
    if (got == 0) break;
    std::string_view bytes(chunk.data(), static_cast<std::size_t>(got));
    for (std::size_t feed = bytes.find('\n'); feed != std::string_view::npos;
         feed = bytes.find('\n')) {
      ++lineNumber;
      std::string_view line = bytes.substr(0, feed);
      // Joins a line split between reads. If one starts at offset 65,500, its first 36 bytes wait
      // in pending and the rest comes with the next chunk. The line is then a view of pending,
      // which is therefore cleared only once the record is applied.
      if (!pending.empty()) {
        pending.append(line);
        line = pending;
      }
      const auto record = parseJournalLine(line);
      if (!record) return lineFault(path, lineNumber, record.error());
      if (auto applied = contents.apply(*record); !applied) {
        return lineFault(path, lineNumber, applied.error());
      }
      pending.clear();
      bytes.remove_prefix(feed + 1);
    }
    // What is left here has no line feed. The limit keeps a file without line feeds from being
    // gathered whole in memory: pending outgrows it by at most one chunk before the refusal. The
    // unfinished line is not counted yet, hence lineNumber + 1.
    pending.append(bytes);
    if (pending.size() > kMaxJournalLineBytes) {
      std::string reason = "longer than ";
      reason.append(std::to_string(kMaxJournalLineBytes)).append(" bytes");
      return lineFault(path, lineNumber + 1, reason);
    }
  }
  // The cut line is never parsed, so it cannot fail the file. If it was the only line, no segment
  // has begun and the answer is that there is no run record.
  contents.lastLineCut_ = !pending.empty();
  if (contents.segments_ == 0) return noRecord(path);
  // No run record follows the last segment to make apply() settle it, so the end of the file does.
  if (!contents.lastSegmentEnded()) contents.settleReservations();
  return contents;
}

std::expected<RunRecord, JournalFailure> readJournalHeader(int fd, const std::string& path) {
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) return unreadable(path, errno);
  if (!S_ISREG(status.st_mode)) return unreadable(path, "not a regular file");
  // A run record is far shorter than the longest line; one line feed past it is all we need.
  std::string line;
  std::array<char, 4096> chunk{};
  // The size test bounds the reading when no line feed turns up: at most one chunk more than the
  // longest line is held.
  while (line.find('\n') == std::string::npos && line.size() <= kMaxJournalLineBytes) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unreadable(path, errno);
    if (got == 0) break;
    line.append(chunk.data(), static_cast<std::size_t>(got));
  }
  const std::size_t feed = line.find('\n');
  // No line feed within the limit means the file ended first, as an empty or cut file does. Beyond
  // the limit, feed is npos and substr() below passes on all that was read for the parser to
  // judge.
  if (feed == std::string::npos && line.size() <= kMaxJournalLineBytes) return noRecord(path);
  const auto record = parseJournalLine(std::string_view(line).substr(0, feed));
  if (!record) return lineFault(path, 1, record.error());
  const auto* run = std::get_if<RunRecord>(&*record);
  // The same fault, text and line number that readJournal() gives for such a file.
  if (run == nullptr) return lineFault(path, 1, "a record before any run record");
  return *run;
}

std::expected<JournalContents, JournalFailure> readJournal(const std::string& path) {
  // A failed open is not tested here: the fd overload turns the negative descriptor and errno into
  // the failure. O_NOCTTY keeps a terminal opened by mistake from becoming the controlling one
  // before it is refused as no regular file.
  const UniqueFd fd(::open(path.c_str(), kJournalReadFlags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  return readJournal(fd.get(), path);
}

std::expected<RunRecord, JournalFailure> readJournalHeader(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), kJournalReadFlags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  return readJournalHeader(fd.get(), path);
}

std::expected<JournalContents, JournalFailure> readJournal(const JournalDirectory& directory,
                                                           const JournalEntry& journal) {
  const auto fd = directory.openFile(journal.fileName, kJournalReadFlags);
  if (!fd) return unreadable(journal.path, fd.error());
  return readJournal(fd->get(), journal.path);
}

std::expected<RunRecord, JournalFailure> readJournalHeader(const JournalDirectory& directory,
                                                           const JournalEntry& journal) {
  const auto fd = directory.openFile(journal.fileName, kJournalReadFlags);
  if (!fd) return unreadable(journal.path, fd.error());
  return readJournalHeader(fd->get(), journal.path);
}

std::expected<std::vector<JournalEntry>, JournalFailure> journalsNewestFirst(
    const JournalDirectory& directory) {
  std::expected<std::vector<std::string>, std::string> names = directory.regularFileNames();
  if (!names) {
    return failure(JournalFault::kUnreadable,
                   pathFailureText("cannot list journals in", directory.path(), names.error()));
  }
  std::vector<JournalEntry> found;
  for (std::string& fileName : *names) {
    if (const std::optional<JournalName> name = parseJournalFileName(fileName)) {
      // Made before the next statement moves fileName away.
      std::string path = directory.pathOf(fileName);
      found.push_back({.fileName = std::move(fileName), .path = std::move(path), .name = *name});
    }
  }
  std::ranges::sort(found, [](const JournalEntry& a, const JournalEntry& b) {
    // The greater key sorts first: sequences 3, 7, 7 come out as 7, 7, 3, the later start leading
    // the two 7s. The path settles what is still equal, so the order does not depend on how the
    // directory was listed.
    return std::tie(a.name.sequence, a.name.started, a.path) >
           std::tie(b.name.sequence, b.name.started, b.path);
  });
  return found;
}

// Takes the journals in any order. Sequences 9, 3 and 4 give 10: gaps are not filled, so a new
// journal sorts ahead of those given.
std::uint64_t nextJournalSequence(const std::vector<JournalEntry>& journals) {
  std::uint64_t highest = 0;
  for (const JournalEntry& journal : journals) highest = std::max(highest, journal.name.sequence);
  return highest + 1;
}

}  // namespace notifier
