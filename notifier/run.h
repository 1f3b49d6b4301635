// The program's single run: start-up, the message and configuration files, deciphering every
// recipient, the status check and the delivery, in that fixed order.
#pragma once

namespace notifier {

// Exit statuses, the run's contract with whoever started it.
inline constexpr int kExitSuccess = 0;
// Only with NOTIFIER_STRICT_EXIT=1: the status check did not answer 200, or a delivery failed.
inline constexpr int kExitStrictFailure = 1;
inline constexpr int kExitBadSettings = 2;
// Only for --check: a line of the check is not ok.
inline constexpr int kExitCheckFailed = 1;
// The identifier key is unusable; the process ends inside the deciphering (exit(-1)).
inline constexpr int kExitUnusableKey = 255;

// Runs the program with its command line and returns its exit status. The first argument has no
// effect unless it asks for help or the version; the second, when present, is the identifier key.
// Settings come from the environment. The fixed lines go to standard output, diagnostics to
// standard error.
int runNotifier(int argc, const char* const* argv);

}  // namespace notifier
