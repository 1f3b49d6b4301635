#include "notifier/token_cache.h"

#include <libmemcached/memcached.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "notifier/json_members.h"

namespace notifier {
namespace {

// Document order matters when one name appears twice: the later member wins.
using Json = nlohmann::ordered_json;
using FetchedValue = std::unique_ptr<char, decltype(&std::free)>;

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

void TokenCache::MemcachedDeleter::operator()(memcached_st* memc) const {
  memcached_free(memc);
}

TokenCache::TokenCache(HostAndPort server, std::string key)
    : server_(std::move(server)), key_(std::move(key)), memc_(memcached_create(nullptr)) {
  if (!memc_) return;
  // "gets" rather than "get": the retrieval the writing side's tools expect to see.
  memcached_behavior_set(memc_.get(), MEMCACHED_BEHAVIOR_SUPPORT_CAS, 1);
  memcached_behavior_set(memc_.get(), MEMCACHED_BEHAVIOR_CONNECT_TIMEOUT,
                         static_cast<std::uint64_t>(kTokenCacheConnectTimeout.count()));
  memcached_behavior_set(memc_.get(), MEMCACHED_BEHAVIOR_POLL_TIMEOUT,
                         static_cast<std::uint64_t>(kTokenCacheWaitTimeout.count()));
  resetServer();
}

TokenCache::~TokenCache() = default;

bool TokenCache::resetServer() {
  memcached_servers_reset(memc_.get());
  return memcached_server_add(memc_.get(), server_.host.c_str(), server_.port) == MEMCACHED_SUCCESS;
}

std::expected<std::string, std::string> TokenCache::fetch() {
  const std::string where = "token cache " + server_.authority() + ": ";
  if (!memc_) return std::unexpected(where + "the memcached client could not be made");

  std::size_t length = 0;
  std::uint32_t flags = 0;
  memcached_return_t rc = MEMCACHED_SUCCESS;
  const FetchedValue value(
      memcached_get(memc_.get(), key_.data(), key_.size(), &length, &flags, &rc), &std::free);
  if (rc == MEMCACHED_SUCCESS && value) return std::string(value.get(), length);
  if (rc == MEMCACHED_SUCCESS) return std::string();

  // The client reports an answer it cannot make sense of as "not found" too; its last error
  // tells the two apart.
  const memcached_return_t last = memcached_last_error(memc_.get());
  const bool noEntry =
      rc == MEMCACHED_NOTFOUND && (last == MEMCACHED_SUCCESS || last == MEMCACHED_NOTFOUND);
  if (rc == MEMCACHED_NOTFOUND && !noEntry) rc = last;
  std::string reason =
      noEntry ? "no entry under the key " + key_ : memcached_strerror(memc_.get(), rc);
  if (const int error = memcached_last_error_errno(memc_.get()); error != 0 && !noEntry) {
    reason += " (" + std::string(std::strerror(error)) + ")";
  }
  // Without this the client would keep a refused server marked as failed for a few seconds and
  // fail the following reads at once, without asking it.
  if (!noEntry && !resetServer()) reason += "; the server could not be set again";
  return std::unexpected(where + reason);
}

}  // namespace notifier
