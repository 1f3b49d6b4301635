// What the program says. Standard output carries only the run's fixed lines, which operators and
// scripts read; diagnostics for people go to standard error behind one prefix.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace notifier {

// Which of the standard streams prepareStandardStreams found closed.
struct ClosedStandardStreams {
  bool input = false;
  bool output = false;
  bool error = false;
};

// Makes the process's output safe to write before anything else is opened: each of standard
// input, output and error that is closed is opened on /dev/null, so that no file or socket the
// program opens later takes its number and receives what is meant for it; and SIGPIPE is ignored,
// so that an output whose reader has gone makes writes fail instead of ending the deliveries.
// Returns which streams were closed, for a command to which a missing stream is no stand-in for
// an empty one. Call once, first thing in main.
ClosedStandardStreams prepareStandardStreams();

// Writes `line` and a line feed to standard output at once, so that nothing printed is lost when
// the process ends early. Returns false when it could not be written; the first such failure is
// reported on standard error (see standardOutputFailed).
bool printLine(std::string_view line);

// Writes `text` to standard output as it stands, and fails as printLine does.
bool printText(std::string_view text);

// Writes `text` to standard output as it stands and flushes. Returns false when any of it could
// not be written (a full disk, a closed pipe), so that a command whose output is its product can
// fail instead of leaving a truncated file behind. Reports nothing itself.
bool writeStandardOutput(std::string_view text);

// True once a printLine has failed in this process.
bool standardOutputFailed();

// `text` with every control character (below 0x20, and 0x7f) shown as \xNN: text from a peer (an
// entry's or WeChat's errmsg) cannot break a line, pose as another one or steer a terminal.
std::string escapeControlCharacters(std::string_view text);

// How much a diagnostic weighs, as syslog ranks it: systemd's journal keeps the rank, so that
// `journalctl -p warning` shows what needs somebody and leaves the rest out.
enum class Priority {
  kError = 3,    // the run cannot go on, or cannot do what it was asked
  kWarning = 4,  // a recipient's failure, an input that is partly unusable
  kNotice = 5,   // a stop or a pause, asked for or forced by WeChat's limits
  kInfo = 6,     // progress and summaries: what a run did and what is left
};

// Whether `journalStream`, the value of JOURNAL_STREAM ("<device>:<inode>" in decimal, as systemd
// sets it for a service whose output it takes), names the file whose device and inode are
// `device` and `inode`. False for any other shape.
bool journalStreamNames(std::string_view journalStream, dev_t device, ino_t inode);

// Whether standard error is systemd's journal stream: JOURNAL_STREAM names the file descriptor 2
// is open on now (a child given another standard error inherits the variable, not the stream).
bool standardErrorIsJournal();

// Writes "notifier: <text>" and a line feed to standard error, `text` escaped as by
// escapeControlCharacters so that the diagnostic stays one line. When standard error is the
// journal's stream, the line starts with "<N>", N the priority's number, which the journal takes
// for the line's priority and strips; anywhere else the line is as it stands. Ignores write
// failures: a diagnostic that cannot be written never stops the run. Callers keep secrets out of
// `text`.
void printDiagnostic(Priority priority, std::string_view text);

// Writes "<program>: <text>" and a line feed to standard error, as printDiagnostic does, for the
// companion commands built beside notifier. Callers keep secrets out of `text`.
void printProgramDiagnostic(std::string_view program, Priority priority, std::string_view text);

// Writes `text` to standard error as it stands and flushes: for the progress display, whose
// text the caller builds from counts alone. Ignores write failures.
void writeStandardError(std::string_view text);

// True when standard error is a terminal, where a person may be watching.
bool standardErrorIsTerminal();

}  // namespace notifier
