// notifier's command line: what its first argument asks for. The program takes no options for a
// run, so the first argument has no effect there, unless it names one of the few commands; one
// that comes close to a command's name, with its dashes or as a bare word, is refused rather than
// taken for a run, since a run sends the notice to everybody.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace notifier {

enum class Command {
  kRun,            // send the notice
  kCheck,          // --check: test the deployment, send nothing
  kHelp,           // --help or -h
  kVersion,        // --version
  kResume,         // --resume: continue the newest journal that did not end, sending to whom no
                   // run started
  kResumeUnknown,  // --resume=unknown: the same, and also to those whose outcome is unknown
  kRetryFailed,    // --retry-failed: send again to those whose failure may pass
  kFresh,          // --fresh: a run in a new journal, whatever an earlier run of it left undone
};

// Reads the command from the first argument. Any first argument other than a command's exact
// name, or none, is a run, but for one that may have been meant as a command. Such an argument is
// refused rather than taken for a run, since a run sends the notice to everybody: with "did you
// mean <name>?" when it is within two edits (in any letter case) of a command's name, with its
// dashes or without them ("--chek", "--CHECK", "--resme", "check", "help", "hlep", "resume");
// otherwise, when it looks like an option ("-" or "--" followed by a letter: "--dry-run", "-n"),
// with a line naming the commands. "-", "--", "x", "run" and other placeholders stay runs. Never
// prints; never echoes the argument (it may be a key typed in the wrong place).
std::expected<Command, std::string> commandFrom(int argc, const char* const* argv);

// The number of single-byte insertions, deletions, substitutions and swaps of two neighbours that
// turn `a` into `b` (optimal string alignment distance), counted up to `ceiling`: any larger
// distance is returned as ceiling + 1.
std::size_t editDistance(std::string_view a, std::string_view b, std::size_t ceiling);

}  // namespace notifier
