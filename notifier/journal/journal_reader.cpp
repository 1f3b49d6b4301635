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

// A position's byte: the state in the low two bits, a failure's kind in the bits above them.
constexpr std::uint8_t kStateMask = 0x03;
constexpr std::uint8_t kRetryableBit = 0x04;
constexpr std::uint8_t kUncertainBit = 0x08;
// A cause's index is one byte; the one past the kept causes stands for all the others.
static_assert(kMaxJournalCausesKept <= std::numeric_limits<std::uint8_t>::max());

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

RecipientState JournalContents::state(std::size_t position) const {
  if (position == 0 || position > states_.size()) return RecipientState::kNotStarted;
  return static_cast<RecipientState>(states_[position - 1] & kStateMask);
}

bool JournalContents::retryable(std::size_t position) const {
  return state(position) == RecipientState::kFailed && (states_[position - 1] & kRetryableBit);
}

bool JournalContents::uncertain(std::size_t position) const {
  return state(position) == RecipientState::kFailed && (states_[position - 1] & kUncertainBit);
}

std::string_view JournalContents::cause(std::size_t position) const {
  if (state(position) != RecipientState::kFailed) return {};
  return causeNames_[causes_[position - 1]];
}

std::map<std::string, std::size_t> JournalContents::failedByCause() const {
  std::vector<std::size_t> byIndex(causeNames_.size(), 0);
  for (std::size_t i = 0; i < states_.size(); ++i) {
    if ((states_[i] & kStateMask) == static_cast<std::uint8_t>(RecipientState::kFailed)) {
      ++byIndex[causes_[i]];
    }
  }
  std::map<std::string, std::size_t> byCause;
  for (std::size_t i = 0; i < byIndex.size(); ++i) {
    if (byIndex[i] > 0) byCause[causeNames_[i]] += byIndex[i];
  }
  return byCause;
}

std::expected<void, std::string> JournalContents::apply(const JournalRecord& record) {
  if (const auto* run = std::get_if<RunRecord>(&record)) return startSegment(*run);
  if (segments_ == 0) return std::unexpected(std::string("a record before any run record"));
  if (lastSegmentEnded()) {
    return std::unexpected(std::string("a record after its run's end record"));
  }
  if (const auto* started = std::get_if<StartedRecord>(&record)) {
    if (auto fits = checkPosition(started->recipient); !fits) return fits;
    setState(started->recipient, RecipientState::kUnknown);
  } else if (const auto* delivered = std::get_if<DeliveredRecord>(&record)) {
    if (auto fits = checkPosition(delivered->recipient); !fits) return fits;
    setState(delivered->recipient, RecipientState::kDelivered);
  } else if (const auto* failed = std::get_if<FailedRecord>(&record)) {
    if (auto fits = checkPosition(failed->recipient); !fits) return fits;
    setState(failed->recipient, RecipientState::kFailed,
             static_cast<std::uint8_t>((failed->retryable ? kRetryableBit : 0) |
                                       (failed->uncertain ? kUncertainBit : 0)));
    setCause(failed->recipient, failed->cause);
  } else if (const auto* notSent = std::get_if<NotSentRecord>(&record)) {
    if (auto fits = checkPosition(notSent->recipient); !fits) return fits;
    setState(notSent->recipient, RecipientState::kNotStarted);
  } else if (const auto* end = std::get_if<EndRecord>(&record)) {
    lastEnd_ = *end;
  } else if (const auto* stopped = std::get_if<StoppedRecord>(&record)) {
    lastStop_ = *stopped;
  }
  return {};
}

std::expected<void, std::string> JournalContents::startSegment(const RunRecord& run) {
  if (segments_ == 0) {
    firstRun_ = run;
    states_.assign(run.recipients, static_cast<std::uint8_t>(RecipientState::kNotStarted));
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
  lastEnd_.reset();
  lastStop_.reset();
  return {};
}

std::expected<void, std::string> JournalContents::checkPosition(std::size_t position) const {
  if (position <= states_.size()) return {};
  std::string reason = "recipient ";
  reason.append(std::to_string(position))
      .append(" is above the run's ")
      .append(std::to_string(states_.size()))
      .append(" recipients");
  return std::unexpected(std::move(reason));
}

void JournalContents::setState(std::size_t position, RecipientState state, std::uint8_t flags) {
  states_[position - 1] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(state) | flags);
}

void JournalContents::setCause(std::size_t position, const std::string& cause) {
  if (causes_.empty()) causes_.assign(states_.size(), 0);
  auto found = causeIndex_.find(cause);
  if (found == causeIndex_.end()) {
    if (causeNames_.size() < kMaxJournalCausesKept) {
      found = causeIndex_.emplace(cause, static_cast<std::uint8_t>(causeNames_.size())).first;
      causeNames_.push_back(cause);
    } else {
      if (causeNames_.size() == kMaxJournalCausesKept) causeNames_.emplace_back(kOtherCausesName);
      causes_[position - 1] = static_cast<std::uint8_t>(kMaxJournalCausesKept);
      return;
    }
  }
  causes_[position - 1] = found->second;
}

void JournalContents::count() {
  counts_ = {};
  for (std::size_t position = 1; position <= states_.size(); ++position) {
    switch (state(position)) {
      case RecipientState::kNotStarted:
        ++counts_.notStarted;
        break;
      case RecipientState::kUnknown:
        ++counts_.unknown;
        break;
      case RecipientState::kDelivered:
        ++counts_.delivered;
        break;
      case RecipientState::kFailed:
        ++counts_.failed;
        if (retryable(position)) ++counts_.failedRetryable;
        if (uncertain(position)) ++counts_.failedUncertain;
        break;
    }
  }
}

std::expected<JournalContents, JournalFailure> readJournal(int fd, const std::string& path) {
  struct stat status {};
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
    pending.append(bytes);
    if (pending.size() > kMaxJournalLineBytes) {
      std::string reason = "longer than ";
      reason.append(std::to_string(kMaxJournalLineBytes)).append(" bytes");
      return lineFault(path, lineNumber + 1, reason);
    }
  }
  contents.lastLineCut_ = !pending.empty();
  if (contents.segments_ == 0) return noRecord(path);
  contents.count();
  return contents;
}

std::expected<RunRecord, JournalFailure> readJournalHeader(int fd, const std::string& path) {
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) return unreadable(path, errno);
  if (!S_ISREG(status.st_mode)) return unreadable(path, "not a regular file");
  // A run record is far shorter than the longest line; one line feed past it is all we need.
  std::string line;
  std::array<char, 4096> chunk{};
  while (line.find('\n') == std::string::npos && line.size() <= kMaxJournalLineBytes) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unreadable(path, errno);
    if (got == 0) break;
    line.append(chunk.data(), static_cast<std::size_t>(got));
  }
  const std::size_t feed = line.find('\n');
  if (feed == std::string::npos && line.size() <= kMaxJournalLineBytes) return noRecord(path);
  const auto record = parseJournalLine(std::string_view(line).substr(0, feed));
  if (!record) return lineFault(path, 1, record.error());
  const auto* run = std::get_if<RunRecord>(&*record);
  if (run == nullptr) return lineFault(path, 1, "a record before any run record");
  return *run;
}

std::expected<JournalContents, JournalFailure> readJournal(const std::string& path) {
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
      std::string path = directory.pathOf(fileName);
      found.push_back({.fileName = std::move(fileName), .path = std::move(path), .name = *name});
    }
  }
  std::ranges::sort(found, [](const JournalEntry& a, const JournalEntry& b) {
    return std::tie(a.name.sequence, a.name.started, a.path) >
           std::tie(b.name.sequence, b.name.started, b.path);
  });
  return found;
}

std::uint64_t nextJournalSequence(const std::vector<JournalEntry>& journals) {
  std::uint64_t highest = 0;
  for (const JournalEntry& journal : journals) highest = std::max(highest, journal.name.sequence);
  return highest + 1;
}

}  // namespace notifier
