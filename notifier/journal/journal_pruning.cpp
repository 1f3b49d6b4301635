/*
 * Prunes a directory in two passes. The first opens each journal just for its modification time
 * and first record, and hands the results, newest first, to expiredJournals(), which touches no
 * file; the second reads whole the few it names before removing them. Indexes tie the passes
 * together: ages[i] describes (*listed)[i], so neither list may be filtered or reordered in
 * between.
 */
#include "notifier/journal/journal_pruning.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unordered_set>
#include <utility>

#include "notifier/journal/journal_advice.h"
#include "notifier/journal/journal_reader.h"

namespace notifier {
namespace {

using SystemClock = std::chrono::system_clock;

// O_NONBLOCK: opening a FIFO must never wait for a writer (openFile refuses it anyway).
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK;

SystemClock::time_point modifiedAt(const struct stat& status) {
  return SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(
      std::chrono::seconds(status.st_mtim.tv_sec) +
      std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

// What the rule needs of `journal`: its notice from its first record, and its last write.
JournalAge ageOf(const JournalDirectory& directory, const JournalEntry& journal) {
  // Every early return leaves notice empty, which is what keeps a journal that could not be opened
  // or read out of the expired ones.
  JournalAge age;
  std::expected<UniqueFd, std::string> fd = directory.openFile(journal.fileName, kReadFlags);
  struct stat status {};
  if (!fd || ::fstat(fd->get(), &status) != 0) return age;
  age.lastWritten = modifiedAt(status);
  if (const auto header = readJournalHeader(fd->get(), journal.path)) {
    // The number of recipients is part of the key: the same identity with 200 and with 201
    // recipients makes two notices, each with a newest journal of its own.
    age.notice = header->identity + "/" + std::to_string(header->recipients);
  }
  return age;
}

}  // namespace

std::vector<std::size_t> expiredJournals(std::span<const JournalAge> newestFirst,
                                         SystemClock::time_point now, std::chrono::days keep) {
  std::vector<std::size_t> expired;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < newestFirst.size(); ++i) {
    const JournalAge& journal = newestFirst[i];
    if (!journal.notice) continue;
    // Noted before the age is looked at, so the first journal met of a notice stays however old it
    // is. With keep at 30 days and one notice's journals 40 and 50 days old, only the second is
    // named. This rests on the input being newest first.
    const bool newest = seen.insert(*journal.notice).second;
    if (!newest && journal.lastWritten < now - keep) expired.push_back(i);
  }
  return expired;
}

std::expected<std::vector<PrunedJournal>, JournalFailure> pruneJournals(
    const JournalDirectory& directory, SystemClock::time_point now, std::chrono::days keep) {
  std::expected<std::vector<JournalEntry>, JournalFailure> listed = journalsNewestFirst(directory);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<JournalAge> ages;
  ages.reserve(listed->size());
  for (const JournalEntry& journal : *listed) ages.push_back(ageOf(directory, journal));

  std::vector<PrunedJournal> pruned;
  for (const std::size_t i : expiredJournals(ages, now, keep)) {
    const JournalEntry& journal = (*listed)[i];
    const std::expected<JournalContents, JournalFailure> contents = readJournal(directory, journal);
    if (!contents || !adviseJournal(contents->counts()).empty()) continue;
    if (directory.remove(journal.fileName) != 0) continue;
    pruned.push_back({.path = journal.path, .lastWritten = ages[i].lastWritten});
  }
  return pruned;
}

}  // namespace notifier
