/*
 * Checks a digest of a message, a list of identifiers and an app id: equal inputs must give equal
 * text, and inputs that differ in more than the case of an identifier's letters must not. No
 * expected digest is written down; results are compared with each other, for the most part with
 * that of kBase. identityOf feeds a fresh RunIdentity in one fixed order, while two tests drive
 * the object by hand to reach other orders, a clear, and a read before the last part is added.
 */
#include "notifier/journal/run_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using notifier::RunIdentity;

struct Inputs {
  std::string message;
  std::vector<std::string> identifiers;
  std::string appId;
};

RunIdentity started() {
  return RunIdentity::start().value();
}

std::string identityOf(const Inputs& inputs) {
  RunIdentity identity = started();
  identity.addMessage(inputs.message);
  for (const std::string& identifier : inputs.identifiers) identity.addIdentifier(identifier);
  identity.addAppId(inputs.appId);
  return identity.hex().value();
}

const Inputs kBase{"Maintenance tonight 22:00-23:00", {"0a1b2c", "3d4e5f", "60718a"}, "wx1234"};

TEST(RunIdentityTest, SameInputsGiveTheSameIdentityOf64LowercaseHexDigits) {
  const std::string identity = identityOf(kBase);
  EXPECT_EQ(identity.size(), 64u);
  EXPECT_TRUE(std::ranges::all_of(identity, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  })) << identity;
  EXPECT_EQ(identityOf(kBase), identity);
}

TEST(RunIdentityTest, EveryChangeOfAnInputChangesIt) {
  struct Case {
    std::string name;
    Inputs inputs;
  };
  // Each case is compared with kBase alone, not with the other cases. The moved boundary shows why
  // joining the parts is not enough: "0a1b2c" + "3d4e5f" and "0a1b2c3d" + "4e5f" are the same
  // twelve characters.
  const Case cases[] = {
      {"another message", {"Maintenance tonight 22:00-23:30", kBase.identifiers, kBase.appId}},
      {"identifiers in another order",
       {kBase.message, {"3d4e5f", "0a1b2c", "60718a"}, kBase.appId}},
      {"another app id", {kBase.message, kBase.identifiers, "wx1235"}},
      {"one more identifier", {kBase.message, {"0a1b2c", "3d4e5f", "60718a", "9b"}, kBase.appId}},
      {"one identifier fewer", {kBase.message, {"0a1b2c", "3d4e5f"}, kBase.appId}},
      {"an empty identifier more",
       {kBase.message, {"0a1b2c", "3d4e5f", "60718a", ""}, kBase.appId}},
      // Length prefixes keep parts from running together.
      {"a boundary moved between identifiers",
       {kBase.message, {"0a1b2c3d", "4e5f", "60718a"}, kBase.appId}},
      {"an identifier's bytes moved into the message",
       {kBase.message + "0a1b2c", {"3d4e5f", "60718a"}, kBase.appId}},
      {"the app id moved into the message", {kBase.message + "wx1234", kBase.identifiers, ""}},
      {"message and app id swapped", {kBase.appId, kBase.identifiers, kBase.message}},
  };
  const std::string base = identityOf(kBase);
  for (const Case& c : cases) EXPECT_NE(identityOf(c.inputs), base) << c.name;
}

TEST(RunIdentityTest, HexLettersOfEitherCaseNameTheSameRecipient) {
  Inputs upper = kBase;
  upper.identifiers = {"0A1B2C", "3d4E5f", "60718A"};
  EXPECT_EQ(identityOf(upper), identityOf(kBase));
  // Only identifiers fold case: the message and the app id are taken as they are.
  Inputs message = kBase;
  message.message = "MAINTENANCE tonight 22:00-23:00";
  EXPECT_NE(identityOf(message), identityOf(kBase));
  Inputs appId = kBase;
  appId.appId = "WX1234";
  EXPECT_NE(identityOf(appId), identityOf(kBase));
}

TEST(RunIdentityTest, TheOrderOfTheKindsOfPartsChangesNothing) {
  RunIdentity identity = started();
  // The reverse of the order in identityOf. The identifiers still keep their order among
  // themselves, because that order does count.
  identity.addAppId(kBase.appId);
  for (const std::string& identifier : kBase.identifiers) identity.addIdentifier(identifier);
  identity.addMessage(kBase.message);
  EXPECT_EQ(identity.hex().value(), identityOf(kBase));
}

TEST(RunIdentityTest, ClearedIdentifiersCountForNothingAndHexLeavesTheIdentityOpen) {
  RunIdentity identity = started();
  identity.addMessage(kBase.message);
  identity.addAppId(kBase.appId);
  // These two must leave no trace: were either still counted after the clear, both comparisons
  // below would fail.
  identity.addIdentifier("ffff");
  identity.addIdentifier("eeee");
  identity.clearIdentifiers();
  identity.addIdentifier(kBase.identifiers[0]);
  identity.addIdentifier(kBase.identifiers[1]);
  // Read midway on purpose: hex() must neither close the digest nor alter it, or the third
  // identifier could not bring it to the identity of kBase.
  const std::string twoOfThree = identity.hex().value();
  identity.addIdentifier(kBase.identifiers[2]);
  EXPECT_EQ(identity.hex().value(), identityOf(kBase));
  EXPECT_EQ(twoOfThree,
            identityOf({kBase.message, {kBase.identifiers[0], kBase.identifiers[1]}, kBase.appId}));
}

TEST(RunIdentityTest, LongIdentifiersFoldCaseAcrossTheirWholeLength) {
  // Longer than the chunk in which identifiers are lowered.
  std::string lower;
  // Twelve rounds of the sixteen digits and eight more, so the text ends in '7'.
  for (int i = 0; i < 200; ++i) lower.push_back("0123456789abcdef"[i % 16]);
  std::string upper = lower;
  std::ranges::transform(upper, upper.begin(), [](char c) {
    return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  });
  EXPECT_EQ(identityOf({"m", {upper}, "a"}), identityOf({"m", {lower}, "a"}));
  std::string changed = lower;
  // The last '7' becomes '0'. A difference in the final digit alone must still show, so the tail
  // of a long identifier has to reach the digest.
  changed.back() = changed.back() == '0' ? '1' : '0';
  EXPECT_NE(identityOf({"m", {changed}, "a"}), identityOf({"m", {lower}, "a"}));
}

}  // namespace
