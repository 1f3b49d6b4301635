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
// A plain run whose notice and list have a journal that an earlier run left unfinished
// (recipients not started, or in flight when it was killed) (EX_USAGE): the operator chooses
// between --resume and --fresh; nothing was sent.
inline constexpr int kExitUnfinishedJournal = 64;
// A journal of the directory that may be this run's is damaged beyond a last line cut short, or
// cannot be read (no permission, say; the reason is named, not taken for damage) (EX_DATAERR):
// either way it cannot tell who was sent to, so nothing was sent.
inline constexpr int kExitJournalDamaged = 65;
// --resume, --resume=unknown, --retry-failed: no journal in the directory was written for this
// message and configuration, or its newest leaves nobody to the command (EX_NOINPUT); nothing was
// sent.
inline constexpr int kExitNoJournal = 66;
// The HTTP client library, or the transport to WeChat on it, could not be set up (EX_SOFTWARE):
// not the operator's doing; nothing was sent.
inline constexpr int kExitNoHttpLibrary = 70;
// NOTIFIER_RESPECT_LIMITS=1: WeChat refused posts for a limit that holds for every recipient (the
// daily quota used up, no permission, an address not allowed), or could not be reached ten times
// in a row, and the starts stopped: recipients are not sent (EX_UNAVAILABLE), whatever
// NOTIFIER_STRICT_EXIT says, since the broadcast is unfinished.
inline constexpr int kExitNotSent = 69;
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
