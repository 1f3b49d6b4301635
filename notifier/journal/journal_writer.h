// Writing a run's journal: each record goes to the kernel the moment it is given, so that a
// killed process loses nothing; the file goes to the disk (fsync) at most once every
// kJournalSyncInterval, so that a run of a million deliveries is not held to the disk's pace, and
// a power cut loses at most the last interval and the sync under way; a record whose caller must
// know it is on the disk before it acts on it (a reservation, before the posts it covers) asks for
// the next sync at once (syncSoon), and syncedThrough says when it has ended. Where the device
// can, a sync due is started and not waited for (the sends in flight go on while the disk works),
// and its end is looked for every kJournalSyncPollInterval.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "notifier/base/unique_fd.h"
#include "notifier/journal/journal_device.h"
#include "notifier/journal/journal_directory.h"
#include "notifier/journal/journal_failure.h"
#include "notifier/journal/journal_record.h"

namespace notifier {

inline constexpr std::chrono::seconds kJournalSyncInterval{1};
// How often a sync under way is asked whether it has ended: soon enough to start the next one on
// time and to report a failed one, seldom enough to cost the loop nothing.
inline constexpr std::chrono::milliseconds kJournalSyncPollInterval{10};
// The same, for a sync that syncSoon asked for: posts may be waiting for its end.
inline constexpr std::chrono::milliseconds kJournalSoonSyncPollInterval{2};
// The owner writes a journal, the owner's group (operators) reads it, nobody else: it names
// positions and causes only, but it is the run's business. The umask may narrow it further.
inline constexpr unsigned kJournalFileMode = 0640;

class JournalWriter {
 public:
  // Paces the syncs: a monotonic clock, which the wall clock's steps do not disturb.
  using SyncClock = std::chrono::steady_clock;

  // Makes a new journal in `directory`, named journalFileName(sequence, header.started) (the
  // caller, holding the directory's lock, takes nextJournalSequence), mode kJournalFileMode
  // (O_CREAT | O_EXCL: an existing file or link is never taken over), writes `header` and syncs
  // the file and the directory, so that the journal is found after a power cut. `now` starts the
  // sync interval; every byte after the file is made goes through `device`. Fails with "cannot
  // create journal <path>: <reason>" when the file cannot be made, or "cannot write journal <path>:
  // <reason>" when the header cannot be written or synced; a file made is then removed.
  static std::expected<JournalWriter, JournalFailure> create(
      const JournalDirectory& directory, std::uint64_t sequence, const RunRecord& header,
      SyncClock::time_point now, JournalDevice& device = systemJournalDevice());

  // Opens the existing journal `fileName` of `directory` for a new segment, writes `header` at
  // its end and syncs the file. It is opened as JournalDirectory::openFile opens: a link, or
  // anything but a regular file of this run's owners, is refused. A last line cut short (by a
  // kill) is cut off first: the next record must start a line of its own, and a reader passes
  // over a cut line anyway. The caller has read the journal (journal_reader.h) and checked that
  // `header` continues it. Fails with "cannot open journal <path>: <reason>", "journal <path>
  // ends in a line longer than any record", or "cannot write journal <path>: <reason>".
  static std::expected<JournalWriter, JournalFailure> append(
      const JournalDirectory& directory, const std::string& fileName, const RunRecord& header,
      SyncClock::time_point now, JournalDevice& device = systemJournalDevice());

  // A writer that appends to `fd`, which the caller opened for writing; `path` names it in
  // failure texts, `now` starts the sync interval. Writes nothing yet. For a journal opened some
  // other way than create and append, such as a test's /dev/full.
  static JournalWriter overDescriptor(UniqueFd fd, std::string path, SyncClock::time_point now);

  JournalWriter(JournalWriter&& other) noexcept;
  JournalWriter& operator=(JournalWriter&& other) noexcept;
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;
  // Closes the file without syncing it (call finish to have the last records on the disk), once
  // a sync under way has ended.
  ~JournalWriter();

  const std::string& path() const { return path_; }

  // Each writes its record as one line with one write(2) (more only when the kernel takes part
  // of it), before returning. Each fails with "cannot write journal <path>: <reason>" (a full
  // disk: "No space left on device"); after a failure every later call fails with the same text
  // and writes nothing, so that a line cut short stays the last line, where a reader passes over
  // it. Never syncs.
  std::expected<void, JournalFailure> recordStarted(const StartedRecord& record);
  std::expected<void, JournalFailure> recordDelivered(const DeliveredRecord& record);
  std::expected<void, JournalFailure> recordFailed(const FailedRecord& record);
  std::expected<void, JournalFailure> recordNotSent(const NotSentRecord& record);
  std::expected<void, JournalFailure> recordEnd(const EndRecord& record);
  std::expected<void, JournalFailure> recordStopped(const StoppedRecord& record);
  std::expected<void, JournalFailure> recordReserved(const ReservedRecord& record);
  std::expected<void, JournalFailure> recordUnreserved(const UnreservedRecord& record);

  // How many records have been written, the header included: the number of a record is this
  // count right after it was written.
  std::uint64_t written() const { return written_; }
  // How many of the first records a sync that has ended put on the disk: the record numbered n is
  // there once this is n or more.
  std::uint64_t syncedThrough() const { return syncedThrough_; }
  // Makes the next sync due at once, whatever the interval: when no sync is under way it is due
  // now, otherwise as soon as the one under way has ended. Its end is looked for every
  // kJournalSoonSyncPollInterval.
  void syncSoon() { soon_ = true; }
  // Whether the last sync was waited for: the device could not start one and go on.
  bool syncsWaitedFor() const { return syncsWaitedFor_; }

  // Syncs the file when records were written since the last sync began and kJournalSyncInterval
  // has passed since it began, by `now`, or syncSoon asked for it, and no sync is under way.
  // Returns true when it synced or started a sync, false when none was due. Looks first whether a
  // sync under way has ended. Fails as the records do, and when a sync started could not put the
  // file on the disk.
  std::expected<bool, JournalFailure> syncIfDue(SyncClock::time_point now);

  // When to call syncIfDue next, for an event loop to wake at: when a sync falls due, or, while
  // one is under way, when to look for its end; nullopt when nothing waits (nothing written since
  // the last sync, or the journal has failed).
  std::optional<SyncClock::time_point> nextSyncDue() const;

  // Waits for a sync under way, then syncs the file when records were written since the last sync
  // began, whatever the interval, and waits for that too: the run's last call. Fails as syncIfDue.
  std::expected<void, JournalFailure> finish();

 private:
  JournalWriter(UniqueFd fd, std::string path, SyncClock::time_point now,
                JournalDevice& device = systemJournalDevice())
      : fd_(std::move(fd)), path_(std::move(path)), lastSync_(now), device_(&device) {}

  std::expected<void, JournalFailure> write(const JournalRecord& record);
  std::expected<void, JournalFailure> sync();
  // Whether the sync under way has ended (waiting for it with `wait`); fails when it could not
  // put the file on the disk.
  std::expected<bool, JournalFailure> startedSyncEnded(bool wait);
  // How often to look for the end of the sync under way.
  std::chrono::milliseconds pollInterval() const;
  // Remembers `error` (errno) as the journal's failure and returns it.
  std::unexpected<JournalFailure> fail(int error);

  UniqueFd fd_;
  std::string path_;
  SyncClock::time_point lastSync_;
  JournalDevice* device_;
  bool pending_ = false;  // records written since the last sync began
  bool syncUnderWay_ = false;
  bool soon_ = false;          // syncSoon: the next sync is due at once
  bool soonUnderWay_ = false;  // the sync under way was asked for by syncSoon
  bool syncsWaitedFor_ = false;
  std::uint64_t written_ = 0;        // records written
  std::uint64_t syncing_ = 0;        // records the sync under way covers
  std::uint64_t syncedThrough_ = 0;  // records a sync that ended covers
  SyncClock::time_point nextPoll_{};
  std::optional<JournalFailure> failure_;
};

}  // namespace notifier
