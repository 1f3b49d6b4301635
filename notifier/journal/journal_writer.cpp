#include "notifier/journal/journal_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "notifier/base/file_io.h"
#include "notifier/journal/journal_file_name.h"

namespace notifier {
namespace {

// A journal's end is read back this many bytes at a time when a cut line is looked for.
constexpr std::size_t kTailChunk = 4096;

std::unexpected<JournalFailure> unwritable(std::string_view what, const std::string& path,
                                           int error) {
  return failure(JournalFault::kUnwritable, pathFailureText(what, path, error));
}

// Where the journal open on `fd` must be cut for the next record to start a line of its own: just
// after its last line feed, when a line cut short follows it. nullopt when there is nothing to cut
// (an empty file, a last line ended, or no regular file: a device has no end to cut). Fails with
// the errno of a failed read, or with 0 when no line feed comes within a line's length of the end.
std::expected<std::optional<off_t>, int> cutLineStart(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(errno);
  if (!S_ISREG(status.st_mode) || status.st_size == 0) return std::nullopt;
  const off_t size = status.st_size;
  const off_t lowest = size - std::min<off_t>(size, static_cast<off_t>(kMaxJournalLineBytes) + 1);
  std::array<char, kTailChunk> chunk{};
  for (off_t end = size; end > lowest;) {
    const off_t start = std::max(lowest, end - static_cast<off_t>(chunk.size()));
    const auto length = static_cast<std::size_t>(end - start);
    const ssize_t got = ::pread(fd, chunk.data(), length, start);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    // Fewer bytes than fstat promised: the file shrank under us.
    if (static_cast<std::size_t>(got) != length) return std::unexpected(EIO);
    for (std::size_t i = length; i > 0; --i) {
      if (chunk[i - 1] != '\n') continue;
      const off_t cut = start + static_cast<off_t>(i);
      if (cut == size) return std::nullopt;
      return cut;
    }
    end = start;
  }
  // A file no longer than a line, without a line feed, holds no whole line to keep.
  if (lowest == 0) return off_t{0};
  return std::unexpected(0);
}

}  // namespace

std::expected<JournalWriter, JournalFailure> JournalWriter::create(
    const JournalDirectory& directory, std::uint64_t sequence, const RunRecord& header,
    SyncClock::time_point now, JournalDevice& device) {
  const std::string name = journalFileName(sequence, header.started);
  const std::string path = directory.pathOf(name);
  std::expected<UniqueFd, std::string> fd =
      directory.openFile(name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, kJournalFileMode);
  if (!fd) {
    return failure(JournalFault::kUnwritable,
                   pathFailureText("cannot create journal", path, fd.error()));
  }
  JournalWriter writer(std::move(*fd), path, now, device);
  auto written = writer.write(header);
  if (written) written = writer.sync();
  if (written) {
    if (const int error = directory.sync(); error != 0) written = writer.fail(error);
  }
  if (!written) {
    // A journal without its header is no journal: nothing could read or continue it.
    directory.remove(name);
    return std::unexpected(written.error());
  }
  return writer;
}

std::expected<JournalWriter, JournalFailure> JournalWriter::append(
    const JournalDirectory& directory, const std::string& fileName, const RunRecord& header,
    SyncClock::time_point now, JournalDevice& device) {
  const std::string path = directory.pathOf(fileName);
  std::expected<UniqueFd, std::string> fd = directory.openFile(fileName, O_RDWR | O_APPEND);
  if (!fd) {
    return failure(JournalFault::kUnwritable,
                   pathFailureText("cannot open journal", path, fd.error()));
  }
  JournalWriter writer(std::move(*fd), path, now, device);
  const auto cut = cutLineStart(writer.fd_.get());
  if (!cut && cut.error() == 0) {
    std::string text = "journal ";
    text.append(path).append(" ends in a line longer than any record");
    return failure(JournalFault::kDamaged, std::move(text));
  }
  if (!cut) return writer.fail(cut.error());
  if (*cut && ::ftruncate(writer.fd_.get(), **cut) != 0) return writer.fail(errno);
  if (auto written = writer.write(header); !written) return std::unexpected(written.error());
  if (auto synced = writer.sync(); !synced) return std::unexpected(synced.error());
  return writer;
}

JournalWriter JournalWriter::overDescriptor(UniqueFd fd, std::string path,
                                            SyncClock::time_point now) {
  return JournalWriter(std::move(fd), std::move(path), now);
}

std::expected<void, JournalFailure> JournalWriter::recordStarted(const StartedRecord& record) {
  return write(record);
}

std::expected<void, JournalFailure> JournalWriter::recordDelivered(const DeliveredRecord& record) {
  return write(record);
}

std::expected<void, JournalFailure> JournalWriter::recordFailed(const FailedRecord& record) {
  return write(record);
}

std::expected<void, JournalFailure> JournalWriter::recordNotSent(const NotSentRecord& record) {
  return write(record);
}

std::expected<void, JournalFailure> JournalWriter::recordEnd(const EndRecord& record) {
  return write(record);
}

std::expected<void, JournalFailure> JournalWriter::recordStopped(const StoppedRecord& record) {
  return write(record);
}

std::expected<void, JournalFailure> JournalWriter::recordReserved(const ReservedRecord& record) {
  return write(record);
}

std::expected<void, JournalFailure> JournalWriter::recordUnreserved(
    const UnreservedRecord& record) {
  return write(record);
}

JournalWriter::JournalWriter(JournalWriter&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      lastSync_(other.lastSync_),
      device_(other.device_),
      pending_(other.pending_),
      syncUnderWay_(std::exchange(other.syncUnderWay_, false)),
      soon_(other.soon_),
      soonUnderWay_(other.soonUnderWay_),
      syncsWaitedFor_(other.syncsWaitedFor_),
      written_(other.written_),
      syncing_(other.syncing_),
      syncedThrough_(other.syncedThrough_),
      nextPoll_(other.nextPoll_),
      failure_(std::move(other.failure_)) {}

JournalWriter& JournalWriter::operator=(JournalWriter&& other) noexcept {
  if (this == &other) return *this;
  if (syncUnderWay_) static_cast<void>(device_->syncEnded(true));
  fd_ = std::move(other.fd_);
  path_ = std::move(other.path_);
  lastSync_ = other.lastSync_;
  device_ = other.device_;
  pending_ = other.pending_;
  syncUnderWay_ = std::exchange(other.syncUnderWay_, false);
  soon_ = other.soon_;
  soonUnderWay_ = other.soonUnderWay_;
  syncsWaitedFor_ = other.syncsWaitedFor_;
  written_ = other.written_;
  syncing_ = other.syncing_;
  syncedThrough_ = other.syncedThrough_;
  nextPoll_ = other.nextPoll_;
  failure_ = std::move(other.failure_);
  return *this;
}

JournalWriter::~JournalWriter() {
  // The device serves one started sync at a time: the next writer's must not find this one's end.
  if (syncUnderWay_) static_cast<void>(device_->syncEnded(true));
}

std::expected<bool, JournalFailure> JournalWriter::syncIfDue(SyncClock::time_point now) {
  if (failure_) return std::unexpected(*failure_);
  if (syncUnderWay_) {
    const auto ended = startedSyncEnded(false);
    if (!ended) return std::unexpected(ended.error());
    if (!*ended) {
      nextPoll_ = now + pollInterval();
      return false;
    }
  }
  if (!pending_ || (!soon_ && now < lastSync_ + kJournalSyncInterval)) return false;
  lastSync_ = now;
  soonUnderWay_ = std::exchange(soon_, false);
  if (device_->startSync(fd_.get())) {
    // What is written from now on waits for the next sync.
    pending_ = false;
    syncUnderWay_ = true;
    syncsWaitedFor_ = false;
    syncing_ = written_;
    nextPoll_ = now + pollInterval();
    return true;
  }
  syncsWaitedFor_ = true;
  if (auto synced = sync(); !synced) return std::unexpected(synced.error());
  return true;
}

std::optional<JournalWriter::SyncClock::time_point> JournalWriter::nextSyncDue() const {
  if (failure_) return std::nullopt;
  if (syncUnderWay_) return nextPoll_;
  if (!pending_) return std::nullopt;
  if (soon_) return lastSync_;
  return lastSync_ + kJournalSyncInterval;
}

std::expected<void, JournalFailure> JournalWriter::finish() {
  if (failure_) return std::unexpected(*failure_);
  if (syncUnderWay_) {
    if (const auto ended = startedSyncEnded(true); !ended) return std::unexpected(ended.error());
  }
  if (!pending_) return {};
  return sync();
}

std::expected<void, JournalFailure> JournalWriter::write(const JournalRecord& record) {
  if (failure_) return std::unexpected(*failure_);
  // A line cut short by a failure is the journal's last: every later call fails.
  pending_ = true;
  if (!device_->write(fd_.get(), renderJournalLine(record))) return fail(errno);
  ++written_;
  return {};
}

std::expected<void, JournalFailure> JournalWriter::sync() {
  if (!device_->sync(fd_.get())) return fail(errno);
  pending_ = false;
  soon_ = false;
  syncedThrough_ = written_;
  return {};
}

std::chrono::milliseconds JournalWriter::pollInterval() const {
  return soonUnderWay_ ? kJournalSoonSyncPollInterval : kJournalSyncPollInterval;
}

std::expected<bool, JournalFailure> JournalWriter::startedSyncEnded(bool wait) {
  const std::optional<bool> ended = device_->syncEnded(wait);
  if (!ended) return false;
  syncUnderWay_ = false;
  if (!*ended) return fail(errno);
  syncedThrough_ = syncing_;
  return true;
}

std::unexpected<JournalFailure> JournalWriter::fail(int error) {
  failure_ = unwritable("cannot write journal", path_, error).error();
  return std::unexpected(*failure_);
}

}  // namespace notifier
