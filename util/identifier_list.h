// A list of short byte strings, such as a run's recipient identifiers, kept one after another in
// one buffer with the end of each in a second one: two allocations for the whole list, where a
// vector of strings makes one for nearly every identifier (an OpenID does not fit a short string).
// The identifiers are deciphered OpenIDs: each block the list lets go is overwritten first.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/cleansing_allocator.h"

namespace util {

class IdentifierList {
 public:
  // The number of identifiers in the list.
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }

  // Returns the identifier at `index`, which must be below size(). The view holds until the list
  // next changes.
  std::string_view operator[](std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(bytes_.data() + begin, ends_[index] - begin);
  }

  // Appends a copy of `identifier`, which may be empty.
  void push_back(std::string_view identifier) {
    bytes_.insert(bytes_.end(), identifier.begin(), identifier.end());
    ends_.push_back(bytes_.size());
  }

  // Appends an identifier of `length` NUL bytes and returns them for the caller to fill in place.
  // The span holds until the list next changes.
  std::span<char> append(std::size_t length) {
    const std::size_t begin = bytes_.size();
    bytes_.resize(begin + length);
    ends_.push_back(bytes_.size());
    return std::span<char>(bytes_.data() + begin, length);
  }

  // Removes every identifier. The memory stays with the list, for the next ones.
  void clear() {
    bytes_.clear();
    ends_.clear();
  }

 private:
  std::vector<char, CleansingAllocator<char>> bytes_;
  std::vector<std::size_t> ends_;  // where each identifier ends in bytes_, in list order
};

}  // namespace util
