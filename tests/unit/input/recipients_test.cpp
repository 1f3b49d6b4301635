/*
 * Enciphers known identifiers, adds them to a DecipheredRecipients under the same cipher and
 * compares what comes out. The list keeps several views of the same entries: the deciphered texts,
 * the first entry as it came, and the places of malformed and of empty entries. Places count from
 * 1, while contents() reads the deciphered list from index 0.
 */
#include "notifier/input/recipients.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/cryption.h"
#include "util/identifier_list.h"

namespace {

using notifier::DecipheredRecipients;

util::IdentifierCipher testCipher() {
  // The key has 32 bytes, a length AES accepts. The IV counts down from 0xf0 (0xf0, 0xef, 0xee),
  // so its bytes differ from each other.
  util::IdentifierCipher cipher{std::string(32, 'k'), {}};
  for (std::size_t i = 0; i < cipher.commonIV.size(); ++i) {
    cipher.commonIV[i] = static_cast<std::uint8_t>(0xf0 - i);
  }
  return cipher;
}

std::vector<std::string> contents(const util::IdentifierList& list) {
  std::vector<std::string> result;
  for (std::size_t i = 0; i < list.size(); ++i) result.emplace_back(list[i]);
  return result;
}

// A malformed entry keeps its slot, so index i in the deciphered list stays place i + 1. Here
// "abc" and "zz" each give one NUL byte and are listed as places 2 and 6; the empty entry gives an
// empty text at place 4.
TEST(DecipheredRecipientsTest, DeciphersEachEntryAsItComesAndNotesTheMalformedOnes) {
  const util::IdentifierCipher cipher = testCipher();
  const std::string first =
      util::encipherIdentifier("oFirstRecipient0123456789abc", cipher).value();
  const std::string second = util::encipherIdentifier("oSecond", cipher).value();
  std::string upper = second;
  // std::toupper is undefined for negative values, hence the cast through unsigned char. The
  // upper-case copy must decipher to the same text.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  DecipheredRecipients recipients(cipher);
  for (const std::string& oid :
       {first, std::string("abc"), second, std::string(), upper, std::string("zz")}) {
    recipients.add(oid);
  }
  EXPECT_EQ(recipients.size(), 6u);
  EXPECT_FALSE(recipients.empty());
  EXPECT_EQ(recipients.firstEnciphered(), first);
  EXPECT_EQ(contents(recipients.deciphered()),
            (std::vector<std::string>{"oFirstRecipient0123456789abc", std::string(1, '\0'),
                                      "oSecond", "", "oSecond", std::string(1, '\0')}));
  EXPECT_EQ(recipients.malformedPlaces().listed(), (std::vector<std::size_t>{2, 6}));
  EXPECT_EQ(recipients.emptyPlaces().listed(), std::vector<std::size_t>{4});
  EXPECT_EQ(recipients.keyFailure(), std::nullopt);
}

TEST(DecipheredRecipientsTest, ClearStartsTheListAfresh) {
  const util::IdentifierCipher cipher = testCipher();
  const std::string kept = util::encipherIdentifier("oKept", cipher).value();
  DecipheredRecipients recipients(cipher);
  recipients.add(util::encipherIdentifier("oDropped", cipher).value());
  recipients.add("odd");
  recipients.add("");
  recipients.clear();
  EXPECT_TRUE(recipients.empty());
  EXPECT_EQ(recipients.firstEnciphered(), "");
  recipients.add(kept);
  // Deciphers to an empty text like an empty entry would, but is listed as malformed. Its place is
  // 2, as numbering starts over after clear().
  recipients.add("q");
  EXPECT_EQ(recipients.size(), 2u);
  EXPECT_EQ(recipients.firstEnciphered(), kept);
  EXPECT_EQ(contents(recipients.deciphered()), (std::vector<std::string>{"oKept", ""}));
  EXPECT_EQ(recipients.malformedPlaces().listed(), std::vector<std::size_t>{2});
  EXPECT_TRUE(recipients.emptyPlaces().empty());
}

// The key is 10 bytes long, which the first add brings to light. Entries are still counted and
// sorted into malformed and empty places, but no text is deciphered, so size() is 3 while
// deciphered() is empty.
TEST(DecipheredRecipientsTest, UnderAnUnusableKeyOnlyCountsKeepsTheFirstAndSaysWhy) {
  const util::IdentifierCipher cipher{"0123456789", {}};
  DecipheredRecipients recipients(cipher);
  EXPECT_EQ(recipients.keyFailure(), std::nullopt) << "nothing to decipher yet";
  recipients.add("0a1b");
  recipients.add("not hex");
  recipients.add("");
  EXPECT_EQ(recipients.size(), 3u);
  EXPECT_EQ(recipients.firstEnciphered(), "0a1b");
  EXPECT_EQ(recipients.emptyPlaces().listed(), std::vector<std::size_t>{3});
  EXPECT_TRUE(recipients.deciphered().empty());
  EXPECT_EQ(recipients.malformedPlaces().listed(), std::vector<std::size_t>{2});
  EXPECT_EQ(recipients.keyFailure(), "aes: invalid key size 10");
  recipients.clear();
  EXPECT_EQ(recipients.keyFailure(), std::nullopt) << "an empty list";
}

TEST(PlaceListTest, ListsTheFirstTenAndCountsTheRest) {
  notifier::PlaceList places;
  EXPECT_EQ(places.text(), "");
  places.add(2);
  places.add(5);
  EXPECT_EQ(places.text(), "2, 5");
  // Ten more places after 2 and 5 make 12; the list stops at 13, and 14 and 15 are only counted.
  for (std::size_t place = 6; place <= 15; ++place) places.add(place);
  EXPECT_EQ(places.count(), 12u);
  EXPECT_EQ(places.listed().size(), notifier::PlaceList::kListed);
  EXPECT_EQ(places.text(), "2, 5, 6, 7, 8, 9, 10, 11, 12, 13 and 2 more");
}

}  // namespace
