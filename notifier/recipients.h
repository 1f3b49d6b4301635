// The run's recipient list as the configuration is read: each enciphered identifier is deciphered
// as it arrives and only the deciphered list is kept, with the first enciphered identifier (the
// status check carries it) and the places of the malformed ones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/config_reader.h"
#include "util/cryption.h"
#include "util/identifier_list.h"

namespace notifier {

class DecipheredRecipients final : public RecipientSink {
 public:
  // Deciphers with `decipherer`, which must outlive this list. Without one (the key is unusable)
  // nothing is deciphered: the list then only counts its entries and keeps the first one.
  explicit DecipheredRecipients(util::IdentifierDecipherer* decipherer) : decipherer_(decipherer) {}

  // Takes the next entry. With a decipherer, its deciphered identifier goes to the end of
  // deciphered(), and its place to malformedPlaces() when the text is not well formed (it then
  // deciphers to NUL bytes, as many as half its length).
  void add(std::string_view oid) override;
  void clear() override;

  // The number of entries taken.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The first entry's enciphered identifier as the file gives it; empty for an empty list.
  const std::string& firstEnciphered() const { return firstEnciphered_; }
  // Every entry's deciphered identifier, in list order; empty when there is no decipherer.
  const util::IdentifierList& deciphered() const { return deciphered_; }
  // The places (counted from 1) of the entries whose text is not well formed, in list order.
  const std::vector<std::size_t>& malformedPlaces() const { return malformedPlaces_; }

 private:
  util::IdentifierDecipherer* decipherer_;
  std::size_t size_ = 0;
  std::string firstEnciphered_;
  util::IdentifierList deciphered_;
  std::vector<std::size_t> malformedPlaces_;
};

}  // namespace notifier
