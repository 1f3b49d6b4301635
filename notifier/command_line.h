// notifier's command line: what its first argument asks for. The program takes no options for a
// run, so the first argument has no effect there, unless it names one of the few commands; one
// that comes close to a command's name is refused rather than taken for a run, since a run sends
// the notice to everybody.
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
};

// Reads the command from the first argument. Any first argument other than a command's exact
// name, or none, is a run. Fails with "did you mean <name>?" when the first argument is within
// two edits (in any letter case) of a command's name without being it: "--chek", "--CHECK",
// "--chekc", "--resme". Never prints; never echoes the argument.
std::expected<Command, std::string> commandFrom(int argc, const char* const* argv);

// The number of single-byte insertions, deletions, substitutions and swaps of two neighbours that
// turn `a` into `b` (optimal string alignment distance), counted up to `ceiling`: any larger
// distance is returned as ceiling + 1.
std::size_t editDistance(std::string_view a, std::string_view b, std::size_t ceiling);

}  // namespace notifier
