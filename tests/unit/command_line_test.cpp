/*
 * Table-driven tests for how the first command-line argument selects a command. One table fixes
 * the bounded edit distance between two spellings; the other runs whole argument lists through
 * commandFrom and expects either a command or a refusal message. An argument that is neither a
 * command nor refused means a run, so the second table marks the border between a typo and a
 * placeholder.
 */
#include "notifier/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using notifier::Command;

TEST(CommandLineTest, EditDistanceCountsInsertionsDeletionsSubstitutionsAndSwaps) {
  struct Case {
    std::string a;
    std::string b;
    // Capped at one more than the limit of 2 passed below: the empty string is seven insertions
    // from "--check", yet 3 is expected.
    std::size_t distance;
  };
  // A swap of neighbours costs one edit, so "-chekc" is 2: one missing dash and one swap.
  const Case cases[] = {
      {"--check", "--check", 0}, {"--chek", "--check", 1},   {"--chekc", "--check", 1},
      {"-check", "--check", 1},  {"--chck", "--check", 1},   {"--chexk", "--check", 1},
      {"--cehck", "--check", 1}, {"--cheeck", "--check", 1}, {"-chekc", "--check", 2},
      {"", "--check", 3},        {"--status", "--check", 3}, {"check", "--check", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notifier::editDistance(c.a, c.b, 2), c.distance) << c.a << " to " << c.b;
    // Swapping the arguments turns insertions into deletions, and the distance must not change.
    EXPECT_EQ(notifier::editDistance(c.b, c.a, 2), c.distance) << c.b << " to " << c.a;
  }
}

TEST(CommandLineTest, CommandsByExactNameNearMissesRefusedAnythingElseARun) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<Command> command;  // nullopt: refused
  };
  const Case cases[] = {
      {{"notifier"}, Command::kRun},
      {{"notifier", "x", "key-of-sixteen-b"}, Command::kRun},
      {{"notifier", "--check", "key"}, Command::kCheck},
      {{"notifier", "-h"}, Command::kHelp},
      {{"notifier", "--help"}, Command::kHelp},
      {{"notifier", "--version"}, Command::kVersion},
      {{"notifier", "--Check"}, std::nullopt},
      {{"notifier", "--versio"}, std::nullopt},
      {{"notifier", "--fresh"}, Command::kFresh},
      {{"notifier", "--frseh"}, std::nullopt},
      // Anything else that looks like an option is refused too: a run would ignore it.
      {{"notifier", "--vers"}, std::nullopt},
      {{"notifier", "-H"}, std::nullopt},
      {{"notifier", "-n"}, std::nullopt},
      {{"notifier", "--dry-run"}, std::nullopt},
      {{"notifier", "--retry"}, std::nullopt},
      {{"notifier", "--resume-failed"}, std::nullopt},
      // So is a command typed as a word, or close to one: a run would take it for a placeholder.
      {{"notifier", "check"}, std::nullopt},
      {{"notifier", "hlep"}, std::nullopt},
      // Placeholders are no options.
      {{"notifier", ""}, Command::kRun},
      {{"notifier", "-"}, Command::kRun},
      {{"notifier", "--"}, Command::kRun},
      {{"notifier", "run"}, Command::kRun},
      {{"notifier", "-1", "key-of-sixteen-b"}, Command::kRun},
      {{"notifier", "---"}, Command::kRun},
  };
  for (const Case& c : cases) {
    // Unlike main's argv, this array has no null pointer after its last element, so reading at
    // index argc would be out of bounds.
    const auto command = notifier::commandFrom(static_cast<int>(c.argv.size()), c.argv.data());
    const std::string name = c.argv.size() > 1 ? c.argv[1] : "(none)";
    if (c.command) {
      // ASSERT, not EXPECT: dereferencing a result that holds an error is undefined. It also ends
      // the test, leaving later cases unchecked.
      ASSERT_TRUE(command.has_value()) << name << ": " << command.error();
      EXPECT_EQ(*command, *c.command) << name;
    } else {
      ASSERT_FALSE(command.has_value()) << name;
      // Either wording passes, so the table does not pin which kind of refusal a case gets.
      EXPECT_TRUE(command.error().starts_with("did you mean --") ||
                  command.error().starts_with("the first argument looks like an option"))
          << command.error();
      EXPECT_TRUE(command.error().ends_with("nothing was sent")) << command.error();
    }
  }
}

}  // namespace
