// Memory for the memcached client library, laid out so that the library's known overruns on a
// malformed answer land in spare room instead of in other data.
//
// The library's reader of a text-protocol VALUE line trusts the line in two ways:
// - It copies the key into a fixed array of the result (MEMCACHED_MAX_KEY bytes) without checking
//   its length. A longer key runs over the rest of the result, its flags included, and past its
//   end, as far as the line goes (a few hundred bytes).
// - It writes two NULs at [n] and [n + 1] of the value buffer, n being the byte count the line
//   announces. A count of 2^64 - 1 or 2^64 - 2 wraps them to the one or two bytes before the
//   buffer, and the buffer can then be a null pointer.
// ClientMemory gives every block of the library spare bytes in front of it, and GuardedResult a
// result with room behind it and a buffer from the start; the caller refuses what such an answer
// leaves (GuardedResult::overran, a length above its limit).
#pragma once

#include <libmemcached/memcached.h>

#include <cstddef>

namespace notifier {

// The allocators of one client, installed right after memcached_create on the caller's storage,
// so that every block the client ever holds comes from them.
class ClientMemory {
 public:
  // While limiting (see limit), a block larger than `blockLimit` is refused.
  explicit ClientMemory(std::size_t blockLimit) : blockLimit_(blockLimit) {}
  ClientMemory(const ClientMemory&) = delete;
  ClientMemory& operator=(const ClientMemory&) = delete;

  // Gives `memc` these allocators; false when the client refuses them.
  bool install(memcached_st* memc);

  // Starts or ends the limit on blocks. Starting it forgets earlier refusals.
  void limit(bool on);
  // Whether a block was refused since the limit started.
  bool refused() const { return refused_; }

 private:
  friend class GuardedResult;

  bool admits(std::size_t size);
  static void* allocate(const memcached_st*, std::size_t size, void* self);
  static void* reallocate(const memcached_st*, void* memory, std::size_t size, void* self);
  static void* allocateZeroed(const memcached_st*, std::size_t count, std::size_t size, void* self);
  static void release(const memcached_st*, void* memory, void* self);

  std::size_t blockLimit_;
  bool limiting_ = false;
  bool refused_ = false;
  // A result on storage of ours: an overrun key can make the client take it for one it
  // allocated and release it; that release is ignored.
  const void* ownResult_ = nullptr;
};

// A result for memcached_fetch_result, for one fetch, with room behind it for an overlong key and
// a value buffer allocated from the start.
class GuardedResult {
 public:
  // `memc` must use `memory`'s allocators. Check valid() before use.
  GuardedResult(memcached_st* memc, ClientMemory& memory);
  ~GuardedResult();
  GuardedResult(const GuardedResult&) = delete;
  GuardedResult& operator=(const GuardedResult&) = delete;

  bool valid() const { return valid_; }
  memcached_result_st* get() { return &storage_.result; }
  // Whether the client has copied a key longer than its array into the result. Its key, flags
  // and state are then not to be trusted; only the destructor may touch it afterwards.
  bool overran() const;

 private:
  struct Storage {
    memcached_result_st result;
    // The client reads a line into a buffer of a few hundred bytes (350 in the versions this is
    // built against), so a key can run at most that far past its array.
    unsigned char overrunRoom[512];
  };

  ClientMemory& memory_;
  Storage storage_{};
  bool created_ = false;
  bool valid_ = false;
};

}  // namespace notifier
