/*
 * Checks that byte strings packed into one buffer come back in order, each with its own length. A
 * helper copies a list out as strings, so that a whole list can be compared at once.
 */
#include "util/identifier_list.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> contents(const util::IdentifierList& list) {
  std::vector<std::string> result;
  for (std::size_t i = 0; i < list.size(); ++i) result.emplace_back(list[i]);
  return result;
}

TEST(IdentifierListTest, GivesBackEveryIdentifierInOrderWithItsOwnLength) {
  util::IdentifierList list;
  EXPECT_TRUE(list.empty());
  // Lengths must come from the stored ends, not from a terminator: one identifier holds a NUL, and
  // an empty one ends where the one before it does.
  const std::vector<std::string> identifiers = {"oFirstRecipient",      "", std::string("a\0b", 3),
                                                std::string(1000, 'x'), "", "z"};
  for (const std::string& identifier : identifiers) list.push_back(identifier);
  EXPECT_FALSE(list.empty());
  EXPECT_EQ(list.size(), identifiers.size());
  EXPECT_EQ(contents(list), identifiers);
}

TEST(IdentifierListTest, AppendHandsOutTheNewIdentifiersBytesToFillInPlace) {
  util::IdentifierList list;
  list.push_back("ab");
  const std::span<char> bytes = list.append(3);
  ASSERT_EQ(bytes.size(), 3u);
  EXPECT_EQ(std::string_view(bytes.data(), bytes.size()), std::string_view("\0\0\0", 3));
  // The span is filled before the next append, which may move the buffer. The middle byte keeps
  // its NUL.
  bytes[0] = 'x';
  bytes[2] = 'z';
  EXPECT_TRUE(list.append(0).empty());
  list.push_back("cd");
  EXPECT_EQ(contents(list), (std::vector<std::string>{"ab", std::string("x\0z", 3), "", "cd"}));
}

TEST(IdentifierListTest, ClearEmptiesTheListForNewIdentifiers) {
  util::IdentifierList list;
  for (int i = 0; i < 100; ++i) list.push_back("identifier " + std::to_string(i));
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.size(), 0u);
  // This identifier must start at offset 0 again, which needs both the bytes and the ends cleared.
  list.push_back("again");
  EXPECT_EQ(contents(list), std::vector<std::string>{"again"});
}

}  // namespace
