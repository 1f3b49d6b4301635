#include "notifier/memcached_memory.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace notifier {
namespace {

// Spare bytes in front of every block, as much as malloc aligns to, so blocks stay aligned.
constexpr std::size_t kFrontRoom = alignof(std::max_align_t);

unsigned char* blockOf(void* memory) {
  return static_cast<unsigned char*>(memory) - kFrontRoom;
}

void* memoryOf(void* block) {
  return block == nullptr ? nullptr : static_cast<unsigned char*>(block) + kFrontRoom;
}

}  // namespace

bool ClientMemory::install(memcached_st* memc) {
  return memcached_set_memory_allocators(memc, &ClientMemory::allocate, &ClientMemory::release,
                                         &ClientMemory::reallocate, &ClientMemory::allocateZeroed,
                                         this) == MEMCACHED_SUCCESS;
}

void ClientMemory::limit(bool on) {
  limiting_ = on;
  if (on) refused_ = false;
}

bool ClientMemory::admits(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() - kFrontRoom) return false;
  if (!limiting_ || size <= blockLimit_) return true;
  refused_ = true;
  return false;
}

void* ClientMemory::allocate(const memcached_st*, std::size_t size, void* self) {
  if (!static_cast<ClientMemory*>(self)->admits(size)) return nullptr;
  return memoryOf(std::malloc(size + kFrontRoom));
}

void* ClientMemory::reallocate(const memcached_st* memc, void* memory, std::size_t size,
                               void* self) {
  if (memory == nullptr) return allocate(memc, size, self);
  if (!static_cast<ClientMemory*>(self)->admits(size)) return nullptr;
  return memoryOf(std::realloc(blockOf(memory), size + kFrontRoom));
}

void* ClientMemory::allocateZeroed(const memcached_st* memc, std::size_t count, std::size_t size,
                                   void* self) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* memory = allocate(memc, count * size, self);
  if (memory != nullptr) std::memset(memory, 0, count * size);
  return memory;
}

void ClientMemory::release(const memcached_st*, void* memory, void* self) {
  if (memory == nullptr || memory == static_cast<ClientMemory*>(self)->ownResult_) return;
  std::free(blockOf(memory));
}

GuardedResult::GuardedResult(memcached_st* memc, ClientMemory& memory) : memory_(memory) {
  if (memcached_result_create(memc, &storage_.result) == nullptr) return;
  created_ = true;
  memory_.ownResult_ = &storage_.result;
  // A value buffer from the start, so that the NULs written for a wrapped byte count land in
  // its front room rather than near a null pointer. The fetch empties it first.
  valid_ = memcached_result_set_value(&storage_.result, "", 1) == MEMCACHED_SUCCESS;
}

GuardedResult::~GuardedResult() {
  if (!created_) return;
  memcached_result_st& result = storage_.result;
  if (overran()) {
    // The key ran over the result's flags. Where they came to claim that the client allocated
    // the result, the client has already released its value buffer at the end of the fetch (and
    // the result itself, which ClientMemory ignored); otherwise the buffer is still to release.
    if (!result.value.options.is_initialized) {
      memory_.ownResult_ = nullptr;
      return;
    }
    result.options.is_allocated = false;
  }
  memcached_result_free(&result);
  memory_.ownResult_ = nullptr;
}

bool GuardedResult::overran() const {
  return storage_.result.key_length >= MEMCACHED_MAX_KEY;
}

}  // namespace notifier
