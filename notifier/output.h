// What the program says. Standard output carries only the run's fixed lines, which operators and
// scripts read; diagnostics for people go to standard error behind one prefix.
#pragma once

#include <string_view>

namespace notifier {

// Writes `line` and a line feed to standard output and flushes at once, so that nothing printed
// is lost when the process ends early.
void printLine(std::string_view line);

// Writes "notifier: <text>" and a line feed to standard error, control characters in `text` shown
// as \xNN so that the diagnostic stays one line. Callers keep secrets out of `text`.
void printDiagnostic(std::string_view text);

// Writes "<program>: <text>" and a line feed to standard error, for the companion commands built
// beside notifier. Callers keep secrets out of `text`.
void printProgramDiagnostic(std::string_view program, std::string_view text);

// Writes `text` to standard output as it stands and flushes. Returns false when any of it could
// not be written (a full disk, a closed pipe), so that a command whose output is its product can
// fail instead of leaving a truncated file behind.
bool writeStandardOutput(std::string_view text);

// Writes `text` to standard error as it stands and flushes: for the progress display, whose
// text the caller builds from counts alone. Ignores write failures.
void writeStandardError(std::string_view text);

// True when standard error is a terminal, where a person may be watching.
bool standardErrorIsTerminal();

}  // namespace notifier
