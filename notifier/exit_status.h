// Exit statuses: the program's contract with whoever started it (an operator, cron, systemd).
#pragma once

#include "util/identifier_cipher.h"

namespace notifier {

inline constexpr int kExitSuccess = 0;
// Only with NOTIFIER_STRICT_EXIT=1: an input file could not be used, the status check did not
// answer 200, a delivery failed, or standard output could not be written.
inline constexpr int kExitStrictFailure = 1;
// --check: a line of the check is not ok. --help, --version: standard output could not be written.
inline constexpr int kExitCheckFailed = 1;
inline constexpr int kExitOutputFailed = 1;
// A setting is missing or malformed, or the command line asks for what does not exist.
inline constexpr int kExitBadSettings = 2;
// --resume, --retry-failed: the journal chosen is damaged beyond a last line cut short
// (EX_DATAERR); nothing was sent.
inline constexpr int kExitJournalDamaged = 65;
// --resume, --retry-failed: no journal in the directory continues this message and configuration
// (EX_NOINPUT); nothing was sent.
inline constexpr int kExitNoJournal = 66;
// The HTTP client library could not be initialised (EX_SOFTWARE): not the operator's doing.
inline constexpr int kExitNoHttpLibrary = 70;
// The journal could not be written (a full disk, EX_IOERR): no send started after that; those
// under way finished.
inline constexpr int kExitJournalFailed = 74;
// Another run holds the journal directory (EX_TEMPFAIL): nothing was sent; try again later.
inline constexpr int kExitDirectoryInUse = 75;
// A signal stopped the run cleanly: 128 + the signal's number, as a shell reports a process that
// the signal ended.
inline constexpr int kExitStoppedBase = 128;
// The identifier key is unusable; the process ends inside the deciphering (exit(-1)).
inline constexpr int kExitUnusableKey = util::kUnusableKeyExitStatus;

}  // namespace notifier
