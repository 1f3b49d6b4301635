#include "notifier/memcached_reader.h"

#include <libmemcached/memcached.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace notifier {
namespace {

// Room above the entry limit for the client's own rounding of the buffer it reads an entry into
// (the entry's line end, whole blocks), and for its error records.
constexpr std::size_t kAllocationSlack = 4096;

// The client's text for `rc`, with the system's error text when there is one.
std::string describeFailure(memcached_st* memc, memcached_return_t rc) {
  std::string reason = memcached_strerror(memc, rc);
  if (const int error = memcached_last_error_errno(memc); error != 0) {
    reason += " (" + std::string(std::strerror(error)) + ")";
  }
  return reason;
}

ReadOutcome failure(std::string text, bool suspect = false) {
  return {ReadOutcome::Kind::kFailure, std::move(text), suspect};
}

}  // namespace

// The client, with allocators that refuse it a block above the limit while a read runs: the
// client reserves whatever size a VALUE line announces before it reads a byte of the value.
struct MemcachedReader::Client {
  explicit Client(std::size_t limit) : blockLimit(limit) {}
  ~Client() {
    if (memc != nullptr) memcached_free(memc);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool admits(std::size_t size) {
    if (!limiting || size <= blockLimit) return true;
    refused = true;
    return false;
  }
  static void* allocate(const memcached_st*, std::size_t size, void* self) {
    return static_cast<Client*>(self)->admits(size) ? std::malloc(size) : nullptr;
  }
  static void* reallocate(const memcached_st*, void* memory, std::size_t size, void* self) {
    return static_cast<Client*>(self)->admits(size) ? std::realloc(memory, size) : nullptr;
  }
  static void* allocateZeroed(const memcached_st*, std::size_t count, std::size_t size,
                              void* self) {
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
    return static_cast<Client*>(self)->admits(count * size) ? std::calloc(count, size) : nullptr;
  }
  static void release(const memcached_st*, void* memory, void*) { std::free(memory); }

  memcached_st* memc = nullptr;
  std::size_t blockLimit;
  bool limiting = false;
  bool refused = false;
};

MemcachedReader::MemcachedReader(const HostAndPort& server, std::string key,
                                 std::chrono::milliseconds connectTimeout,
                                 std::chrono::milliseconds waitTimeout, std::size_t entryLimit)
    : server_(server),
      key_(std::move(key)),
      entryLimit_(entryLimit),
      client_(std::make_unique<Client>(entryLimit + kAllocationSlack)) {
  memcached_st* memc = memcached_create(nullptr);
  if (memc == nullptr) return;
  client_->memc = memc;
  memcached_set_memory_allocators(memc, &Client::allocate, &Client::release, &Client::reallocate,
                                  &Client::allocateZeroed, client_.get());
  // "gets" rather than "get": the retrieval the writing side's tools expect to see.
  memcached_behavior_set(memc, MEMCACHED_BEHAVIOR_SUPPORT_CAS, 1);
  memcached_behavior_set(memc, MEMCACHED_BEHAVIOR_CONNECT_TIMEOUT,
                         static_cast<std::uint64_t>(connectTimeout.count()));
  memcached_behavior_set(memc, MEMCACHED_BEHAVIOR_POLL_TIMEOUT,
                         static_cast<std::uint64_t>(waitTimeout.count()));
  resetServer();
}

MemcachedReader::~MemcachedReader() = default;

bool MemcachedReader::resetServer() {
  memcached_servers_reset(client_->memc);
  return memcached_server_add(client_->memc, server_.host.c_str(), server_.port) ==
         MEMCACHED_SUCCESS;
}

bool MemcachedReader::connected() const {
  if (client_->memc == nullptr) return false;
  const memcached_instance_st* instance = memcached_server_instance_by_position(client_->memc, 0);
  // The client has no other way to tell: only an open socket has a local port.
  return instance != nullptr && memcached_server_srcport(instance) != 0;
}

ReadOutcome MemcachedReader::read() {
  if (client_->memc == nullptr) return failure("the memcached client could not be made");
  client_->limiting = true;
  client_->refused = false;
  ReadOutcome outcome = retrieve();
  client_->limiting = false;
  if (outcome.kind == ReadOutcome::Kind::kFailure) {
    if (client_->refused) {
      outcome.text = "the entry is larger than " + std::to_string(entryLimit_) + " bytes";
    }
    // A connection left in the middle of an answer is of no use to the next read.
    if (!resetServer()) outcome.text += "; the server could not be set again";
  }
  return outcome;
}

ReadOutcome MemcachedReader::retrieve() {
  memcached_st* memc = client_->memc;
  const char* const keys[] = {key_.c_str()};
  const std::size_t keyLengths[] = {key_.size()};
  memcached_return_t rc = memcached_mget(memc, keys, keyLengths, 1);
  if (!memcached_success(rc)) return failure(describeFailure(memc, rc));

  memcached_result_st result;
  if (memcached_result_create(memc, &result) == nullptr) return failure("no memory for the answer");
  std::unique_ptr<memcached_result_st, decltype(&memcached_result_free)> freeResult(
      &result, &memcached_result_free);

  // Any answer but one value, under the key asked for and within the limit, fails the read; the
  // rest of such an answer is not read (the connection is dropped).
  // The client copies a key without a bound into an array of MEMCACHED_MAX_KEY bytes, running
  // over the result's own flags, and a byte count close to 2^64 passes its size check by wrapping
  // around and makes it write before the value's buffer. After either the result is not to be
  // trusted, even to be freed: the process ends after a suspect answer anyway.
  const auto suspect = [&](std::string text) {
    static_cast<void>(freeResult.release());
    return failure(std::move(text), true);
  };
  std::optional<std::string> entry;
  while (memcached_fetch_result(memc, &result, &rc) != nullptr) {
    if (memcached_result_key_length(&result) >= MEMCACHED_MAX_KEY) {
      return suspect("the answer names a key longer than memcached allows");
    }
    if (memcached_result_length(&result) > entryLimit_) {
      return suspect("the entry is larger than " + std::to_string(entryLimit_) + " bytes");
    }
    // The client takes whatever key the server names; a value filed under another key is not
    // the one asked for.
    const std::string_view key(memcached_result_key_value(&result),
                               memcached_result_key_length(&result));
    if (key != key_) return failure("the answer holds a value under another key");
    if (entry) return failure("the answer holds more than one value");
    entry.emplace(memcached_result_value(&result), memcached_result_length(&result));
  }
  if (memcached_result_key_length(&result) >= MEMCACHED_MAX_KEY) {
    return suspect("the answer names a key longer than memcached allows");
  }
  if (rc == MEMCACHED_NOTFOUND) {
    // The client reports an answer it cannot make sense of as "not found" too; its last error
    // tells the two apart.
    const memcached_return_t last = memcached_last_error(memc);
    if (last != MEMCACHED_SUCCESS && last != MEMCACHED_NOTFOUND) rc = last;
  }
  if (rc != MEMCACHED_END && rc != MEMCACHED_NOTFOUND) return failure(describeFailure(memc, rc));
  if (!entry) return {ReadOutcome::Kind::kNoEntry, {}, false};
  return {ReadOutcome::Kind::kEntry, std::move(*entry), false};
}

}  // namespace notifier
