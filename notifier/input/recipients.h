// The run's recipient list as the configuration is read: each enciphered identifier is deciphered
// as it arrives and only the deciphered list is kept, with the first enciphered identifier (the
// status check carries it) and the places of the malformed ones.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/input/config_reader.h"
#include "util/cryption.h"
#include "util/identifier_list.h"

namespace notifier {

// The places in the list (counted from 1) of entries that share a fault: the first kListed of
// them, in list order, and how many there are in all, so that a list of a million faulty entries
// costs no more to keep or to show than one of ten.
class PlaceList {
 public:
  static constexpr std::size_t kListed = 10;

  void add(std::size_t place) {
    if (listed_.size() < kListed) listed_.push_back(place);
    ++count_;
  }
  void clear() {
    listed_.clear();
    count_ = 0;
  }

  const std::vector<std::size_t>& listed() const { return listed_; }
  std::size_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // "2, 5" or "1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 2 more".
  std::string text() const;

 private:
  std::vector<std::size_t> listed_;
  std::size_t count_ = 0;
};

class DecipheredRecipients final : public RecipientSink {
 public:
  // Deciphers under `cipher`, which must outlive this list. The cipher is set up at the first
  // entry, so that a run with nobody to send to never touches it.
  explicit DecipheredRecipients(const util::IdentifierCipher& cipher) : cipher_(cipher) {}

  // Takes the next entry: its deciphered identifier goes to the end of deciphered(), and its
  // place to malformedPlaces() when the text is not well formed (it then deciphers to NUL bytes,
  // as many as half its length), or to emptyPlaces() when the entry gives no identifier. Under an
  // unusable key nothing is deciphered: the entry is only counted, its faults noted, and its text
  // kept when it is the first.
  void add(std::string_view oid) override;
  void clear() override;

  // The number of entries taken.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Why the key cannot decipher ("aes: invalid key size N"), when the list holds an entry and the
  // key is unusable; nullopt otherwise.
  std::optional<std::string> keyFailure() const;
  // The first entry's enciphered identifier as the file gives it; empty for an empty list.
  const std::string& firstEnciphered() const { return firstEnciphered_; }
  // Every entry's deciphered identifier, in list order.
  const util::IdentifierList& deciphered() const { return deciphered_; }
  // The places of the entries whose text is not well formed.
  const PlaceList& malformedPlaces() const { return malformedPlaces_; }
  // The places of the entries with an empty identifier (an entry of null, {} or "Oid": ""): each
  // is posted to an empty recipient, which WeChat refuses.
  const PlaceList& emptyPlaces() const { return emptyPlaces_; }

 private:
  const util::IdentifierCipher& cipher_;
  // Made at the first entry: the decipherer, or why the key cannot make one.
  std::optional<std::expected<util::IdentifierDecipherer, std::string>> decipherer_;
  std::size_t size_ = 0;
  std::string firstEnciphered_;
  util::IdentifierList deciphered_;
  PlaceList malformedPlaces_;
  PlaceList emptyPlaces_;
};

}  // namespace notifier
