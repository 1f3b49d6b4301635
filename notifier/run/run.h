// The program's single run: start-up, the message and configuration files, deciphering every
// recipient, the status check and the delivery, in that fixed order.
#pragma once

namespace notifier {

// Runs the program with its command line and returns its exit status (exit_status.h). The first
// argument has no effect unless it names a command (command_line.h); the second, when present,
// is the identifier key. Settings come from the environment. The fixed lines go to standard
// output, diagnostics to standard error.
int runNotifier(int argc, const char* const* argv);

}  // namespace notifier
