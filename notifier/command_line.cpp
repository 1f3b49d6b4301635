#include "notifier/command_line.h"

#include <algorithm>
#include <array>
#include <vector>

#include "notifier/base/ascii.h"

namespace notifier {
namespace {

struct Name {
  std::string_view text;
  Command command;
};

constexpr std::array kNames = {
    Name{"--check", Command::kCheck},
    Name{"--help", Command::kHelp},
    Name{"-h", Command::kHelp},
    Name{"--version", Command::kVersion},
    Name{"--resume", Command::kResume},
    Name{"--resume=unknown", Command::kResumeUnknown},
    Name{"--retry-failed", Command::kRetryFailed},
    Name{"--fresh", Command::kFresh},
};

// Near misses of these, with their dashes or without, are refused. "-h" is not among them: within
// two edits of it lie nearly all short arguments.
constexpr std::array<std::string_view, 7> kGuarded = {
    "--check", "--help", "--version", "--resume", "--resume=unknown", "--retry-failed", "--fresh"};
constexpr std::size_t kMaxEdits = 2;

// "check" for "--check": a command typed as a word, the way other tools' subcommands are typed.
std::string_view withoutDashes(std::string_view name) {
  return name.substr(name.find_first_not_of('-'));
}

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "-n", "--dry-run": what a user types to ask for an option, which a run would ignore.
bool looksLikeAnOption(std::string_view argument) {
  if (argument.starts_with("--"))
    argument.remove_prefix(2);
  else if (argument.starts_with("-"))
    argument.remove_prefix(1);
  else
    return false;
  return !argument.empty() && isAsciiLetter(argument.front());
}

}  // namespace

std::size_t editDistance(std::string_view a, std::string_view b, std::size_t ceiling) {
  const std::size_t longer = std::max(a.size(), b.size());
  if (longer - std::min(a.size(), b.size()) > ceiling) return ceiling + 1;
  // Three rows of the table: two back for the swap of neighbours.
  std::vector<std::size_t> twoBack(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + substitution});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], twoBack[j - 2] + 1);
      }
    }
    std::swap(twoBack, previous);
    std::swap(previous, current);
  }
  return std::min(previous[b.size()], ceiling + 1);
}

std::expected<Command, std::string> commandFrom(int argc, const char* const* argv) {
  if (argc < 2) return Command::kRun;
  const std::string_view first = argv[1];
  for (const Name& name : kNames) {
    if (first == name.text) return name.command;
  }
  const std::string lower = toLowerAscii(first);
  for (const std::string_view guarded : kGuarded) {
    if (editDistance(lower, guarded, kMaxEdits) <= kMaxEdits ||
        editDistance(lower, withoutDashes(guarded), kMaxEdits) <= kMaxEdits) {
      return std::unexpected("did you mean " + std::string(guarded) +
                             "? The first argument is close to it but not it; nothing was sent");
    }
  }
  if (looksLikeAnOption(first)) {
    return std::unexpected(std::string(
        "the first argument looks like an option, and notifier has none but --check, --help, "
        "--version, --resume, --resume=unknown, --retry-failed and --fresh; nothing was sent"));
  }
  return Command::kRun;
}

}  // namespace notifier
