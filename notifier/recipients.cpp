#include "notifier/recipients.h"

namespace notifier {

void DecipheredRecipients::add(std::string_view oid) {
  ++size_;
  if (size_ == 1) firstEnciphered_.assign(oid);
  if (!decipherer_) decipherer_.emplace(util::IdentifierDecipherer::forKey(cipher_));
  if (!*decipherer_) return;
  // Deciphered straight into the list's buffer: no string is made for the identifier.
  if (!(*decipherer_)->decipherInto(oid, deciphered_.append(oid.size() / 2))) {
    malformedPlaces_.push_back(size_);
  }
}

void DecipheredRecipients::clear() {
  size_ = 0;
  firstEnciphered_.clear();
  deciphered_.clear();
  malformedPlaces_.clear();
}

std::optional<std::string> DecipheredRecipients::keyFailure() const {
  if (empty() || !decipherer_ || *decipherer_) return std::nullopt;
  return decipherer_->error();
}

}  // namespace notifier
