// The names of the journals in a directory: each says its journal's sequence number and when its
// first run started, so that a directory lists its journals in order and a reader tells a journal
// from any other file by its name alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "notifier/journal/journal_time.h"

namespace notifier {

// What a journal's file name says: its sequence number in the directory, and when its first run
// started. Journals are told apart and ordered by the sequence number, which each new journal
// takes under the directory's lock, one above the highest there: the wall clock may step back (or
// forward) between two runs, the sequence never does.
struct JournalName {
  // 0 for a journal named before sequence numbers existed ("notifier-<time>-<pid>.jsonl"), which
  // is older than any journal with one.
  std::uint64_t sequence = 0;
  JournalTime started;

  bool operator==(const JournalName&) const = default;
};

// The name of the journal numbered `sequence` (from 1) whose first run started at `started`:
// "notifier-00000042-20261216T100000.123Z.jsonl", the number at least eight digits.
std::string journalFileName(std::uint64_t sequence, JournalTime started);

// What a name that journalFileName makes says, or one of the older form
// "notifier-20261216T100000.123Z-4242.jsonl" (sequence 0); nullopt for any other name.
std::optional<JournalName> parseJournalFileName(std::string_view name);

}  // namespace notifier
