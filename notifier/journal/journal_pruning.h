// Journals that no longer serve anybody, removed so that a directory written by a daily run does
// not grow without end. The rule is kept apart from the acting: expiredJournals() says which
// journals are old enough and never the newest of their notice, pruneJournals() reads each of
// those whole and removes only one that leaves nobody to any command.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "notifier/journal/journal_directory.h"
#include "notifier/journal/journal_failure.h"

namespace notifier {

// What the rule knows of one journal of the directory.
struct JournalAge {
  // The notice and list it belongs to (its run record's identity and number of recipients);
  // nullopt when its first record cannot be read (cut off, damaged, unreadable): such a journal
  // is never removed, and stands for no notice.
  std::optional<std::string> notice;
  // When it was last written (the file's modification time).
  std::chrono::system_clock::time_point lastWritten;
};

// Of `newestFirst` (the directory's journals, newest first), the indexes of those last written
// more than `keep` before `now` that are not the newest journal of their notice (the one every
// command and the held-back rule take). In the order given. Never fails.
std::vector<std::size_t> expiredJournals(std::span<const JournalAge> newestFirst,
                                         std::chrono::system_clock::time_point now,
                                         std::chrono::days keep);

// A journal removed, for the run's line.
struct PrunedJournal {
  std::string path;
  std::chrono::system_clock::time_point lastWritten;
};

// Removes from `directory` each journal that expiredJournals() names and that, read whole, leaves
// nobody to any command (journal_advice.h gives no advice for it). A journal that cannot be read
// whole, or whose removal fails, stays. Returns those removed. Fails only when the directory
// cannot be listed. Never prints.
std::expected<std::vector<PrunedJournal>, JournalFailure> pruneJournals(
    const JournalDirectory& directory, std::chrono::system_clock::time_point now,
    std::chrono::days keep);

}  // namespace notifier
