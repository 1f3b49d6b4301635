#include "notifier/token_cache.h"

#include <libmemcached/memcached.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "notifier/json_members.h"

namespace notifier {
namespace {

// Document order matters when one name appears twice: the later member wins.
using Json = nlohmann::ordered_json;

// Reads one string-or-null member into `target`. Null leaves it as it was.
std::expected<void, std::string> readStringMember(const Json& value, std::string_view name,
                                                  std::string& target) {
  if (value.is_null()) return {};
  if (!value.is_string()) {
    return std::unexpected("token cache entry: \"" + std::string(name) + "\" is not a string");
  }
  target = value.get<std::string>();
  return {};
}

}  // namespace

std::expected<std::string, std::string> parseTokenEntry(std::string_view entry) {
  if (startsWithByteOrderMark(entry)) {
    return std::unexpected(
        std::string("token cache entry is not JSON: it starts with a byte-order mark"));
  }
  Json document;
  try {
    document = Json::parse(entry);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected("token cache entry is not JSON: " + describeJsonError(error));
  }
  if (!document.is_null() && !document.is_object()) {
    return std::unexpected(std::string("token cache entry is not a JSON object"));
  }

  std::string value;
  std::string errmsg;
  if (document.is_object()) {
    for (const auto& [key, member] : document.items()) {
      std::expected<void, std::string> read;
      if (namesMember(key, "value")) {
        read = readStringMember(member, "value", value);
      } else if (namesMember(key, "errmsg")) {
        read = readStringMember(member, "errmsg", errmsg);
      }
      if (!read) return std::unexpected(read.error());
    }
  }

  // The writing process reports its own trouble here; a token beside it is not to be trusted.
  if (!errmsg.empty()) return std::unexpected(errmsg);
  if (value.empty()) return std::unexpected(std::string("token is empty"));
  return value;
}

namespace {

// Room above the entry limit for the client's own rounding of the buffer it reads an entry into
// (the entry's line end, whole blocks), and for its error records.
constexpr std::size_t kAllocationSlack = 4096;

std::string entryTooLarge() {
  return "the entry is larger than " + std::to_string(kTokenCacheEntryLimit) + " bytes";
}

// The client's text for `rc`, with the system's error text when there is one.
std::string describeFailure(memcached_st* memc, memcached_return_t rc) {
  std::string reason = memcached_strerror(memc, rc);
  if (const int error = memcached_last_error_errno(memc); error != 0) {
    reason += " (" + std::string(std::strerror(error)) + ")";
  }
  return reason;
}

}  // namespace

void TokenCache::MemcachedDeleter::operator()(memcached_st* memc) const {
  memcached_free(memc);
  delete memc;
}

TokenCache::TokenCache(HostAndPort server, std::string key)
    : server_(std::move(server)),
      key_(std::move(key)),
      memory_(kTokenCacheEntryLimit + kAllocationSlack),
      watchdog_(server_) {
  // The client is made on storage of ours so that its allocators can be ours before it
  // allocates anything.
  auto* storage = new (std::nothrow) memcached_st{};
  if (storage == nullptr) return;
  if (memcached_create(storage) == nullptr) {
    delete storage;  // a failed create has freed what it made
    return;
  }
  memc_.reset(storage);
  if (!memory_.install(memc_.get())) {
    memc_.reset();
    return;
  }
  // "gets" rather than "get": the retrieval the writing side's tools expect to see.
  memcached_behavior_set(memc_.get(), MEMCACHED_BEHAVIOR_SUPPORT_CAS, 1);
  memcached_behavior_set(memc_.get(), MEMCACHED_BEHAVIOR_CONNECT_TIMEOUT,
                         static_cast<std::uint64_t>(kTokenCacheConnectTimeout.count()));
  // Each wait gets the whole answer's limit; the watchdog holds the sum of the waits to it.
  memcached_behavior_set(memc_.get(), MEMCACHED_BEHAVIOR_POLL_TIMEOUT,
                         static_cast<std::uint64_t>(kTokenCacheAnswerTimeout.count()));
  resetServer();
}

TokenCache::~TokenCache() = default;

bool TokenCache::resetServer() {
  memcached_servers_reset(memc_.get());
  return memcached_server_add(memc_.get(), server_.host.c_str(), server_.port) == MEMCACHED_SUCCESS;
}

bool TokenCache::connected() const {
  const memcached_instance_st* instance = memcached_server_instance_by_position(memc_.get(), 0);
  // The client has no other way to tell: only an open socket has a local port.
  return instance != nullptr && memcached_server_srcport(instance) != 0;
}

std::expected<std::optional<std::string>, std::string> TokenCache::retrieve() {
  memcached_st* memc = memc_.get();
  const char* const keys[] = {key_.c_str()};
  const std::size_t keyLengths[] = {key_.size()};
  memcached_return_t rc = memcached_mget(memc, keys, keyLengths, 1);
  if (!memcached_success(rc)) return std::unexpected(describeFailure(memc, rc));

  GuardedResult result(memc, memory_);
  if (!result.valid()) return std::unexpected(std::string("no memory for the answer"));

  // Any value but one, of at most the entry limit, under the key asked for, fails the read; the
  // rest of such an answer is not read (the caller drops the connection).
  std::optional<std::string> entry;
  while (memcached_fetch_result(memc, result.get(), &rc) != nullptr) {
    if (result.overran()) {
      return std::unexpected(std::string("the answer names a key longer than memcached allows"));
    }
    // The client takes whatever key the server names; a value filed under another key is not
    // this application's token.
    const std::string_view key(memcached_result_key_value(result.get()),
                               memcached_result_key_length(result.get()));
    if (key != key_) {
      return std::unexpected(std::string("the answer holds a value under another key"));
    }
    if (entry) return std::unexpected(std::string("the answer holds more than one value"));
    // A byte count close to 2^64 passes the client's own size check by wrapping around.
    if (memcached_result_length(result.get()) > kTokenCacheEntryLimit) {
      return std::unexpected(entryTooLarge());
    }
    entry.emplace(memcached_result_value(result.get()), memcached_result_length(result.get()));
  }
  if (result.overran()) {
    return std::unexpected(std::string("the answer names a key longer than memcached allows"));
  }
  if (rc == MEMCACHED_NOTFOUND) {
    // The client reports an answer it cannot make sense of as "not found" too; its last error
    // tells the two apart.
    const memcached_return_t last = memcached_last_error(memc);
    if (last != MEMCACHED_SUCCESS && last != MEMCACHED_NOTFOUND) rc = last;
  }
  if (rc != MEMCACHED_END && rc != MEMCACHED_NOTFOUND) {
    return std::unexpected(describeFailure(memc, rc));
  }
  return entry;
}

std::expected<std::string, std::string> TokenCache::fetch() {
  const std::string where = "token cache " + server_.authority() + ": ";
  if (!memc_) return std::unexpected(where + "the memcached client could not be made");

  watchdog_.arm(connected(), kTokenCacheConnectTimeout, kTokenCacheAnswerTimeout);
  memory_.limit(true);
  std::expected<std::optional<std::string>, std::string> entry = retrieve();
  memory_.limit(false);
  const bool cutOff = watchdog_.disarm();

  std::string reason;
  if (!entry) {
    reason = entry.error();
    if (memory_.refused()) {
      reason = entryTooLarge();
    } else if (cutOff) {
      reason = "A TIMEOUT OCCURRED (no whole answer within " +
               std::to_string(kTokenCacheAnswerTimeout.count()) + " ms)";
    }
  }
  // A connection cut off by the watchdog, or left in the middle of an answer, is of no use to the
  // next read. Resetting also forgets the failure marks that the client would otherwise keep on
  // a refused server for a few seconds, failing the following reads at once without asking it.
  if ((!entry || cutOff) && !resetServer()) reason += "; the server could not be set again";
  if (entry && *entry) return std::move(**entry);
  if (entry) return std::unexpected(where + "no entry under the key " + key_);
  return std::unexpected(where + reason);
}

}  // namespace notifier
