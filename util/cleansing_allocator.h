// An allocator that overwrites memory before giving it back, for containers of secrets: a
// container that grows copies its bytes to a larger block and frees the old one, which would
// otherwise keep them in the heap for whatever comes next.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>

namespace util {

template <typename T>
struct CleansingAllocator {
  using value_type = T;

  CleansingAllocator() = default;
  template <typename U>
  explicit CleansingAllocator(const CleansingAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* block, std::size_t count) noexcept {
    OPENSSL_cleanse(block, count * sizeof(T));
    std::allocator<T>().deallocate(block, count);
  }

  friend bool operator==(const CleansingAllocator&, const CleansingAllocator&) { return true; }
};

}  // namespace util
