#include "notifier/input/recipients.h"

#include <string>

namespace notifier {

std::string PlaceList::text() const {
  std::string list;
  for (const std::size_t place : listed_) {
    list += (list.empty() ? "" : ", ") + std::to_string(place);
  }
  if (count_ > listed_.size()) list += " and " + std::to_string(count_ - listed_.size()) + " more";
  return list;
}

void DecipheredRecipients::add(std::string_view oid) {
  ++size_;
  if (size_ == 1) firstEnciphered_.assign(oid);
  if (oid.empty()) emptyPlaces_.add(size_);
  if (!decipherer_) decipherer_.emplace(util::IdentifierDecipherer::forKey(cipher_));
  if (!*decipherer_) {
    // Nothing can be deciphered, but what is wrong with the text is still worth knowing.
    if (!util::isWellFormedIdentifier(oid)) malformedPlaces_.add(size_);
    return;
  }
  // Deciphered straight into the list's buffer: no string is made for the identifier.
  if (!(*decipherer_)->decipherInto(oid, deciphered_.append(oid.size() / 2))) {
    malformedPlaces_.add(size_);
  }
}

void DecipheredRecipients::clear() {
  size_ = 0;
  firstEnciphered_.clear();
  deciphered_.clear();
  malformedPlaces_.clear();
  emptyPlaces_.clear();
}

std::optional<std::string> DecipheredRecipients::keyFailure() const {
  if (empty() || !decipherer_ || *decipherer_) return std::nullopt;
  return decipherer_->error();
}

}  // namespace notifier
