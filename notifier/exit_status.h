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
// The HTTP client library could not be initialised (EX_SOFTWARE): not the operator's doing.
inline constexpr int kExitNoHttpLibrary = 70;
// The identifier key is unusable; the process ends inside the deciphering (exit(-1)).
inline constexpr int kExitUnusableKey = util::kUnusableKeyExitStatus;

}  // namespace notifier
