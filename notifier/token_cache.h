// The token cache: the memcached server where another process keeps the current WeChat access
// token under the application identifier. It is only ever read here, one retrieval per token read.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "notifier/connection_watchdog.h"
#include "notifier/memcached_memory.h"
#include "notifier/settings.h"

namespace notifier {

// Limits of one token read: to open the connection, and for the request and its whole answer,
// counted from when the connection is there.
inline constexpr std::chrono::milliseconds kTokenCacheConnectTimeout{100};
inline constexpr std::chrono::milliseconds kTokenCacheAnswerTimeout{100};
// The largest entry a read accepts. An access token is a few hundred bytes; the limit keeps an
// answer that announces gigabytes from reserving them.
inline constexpr std::size_t kTokenCacheEntryLimit = 64 * 1024;

// Reads the access token out of a token cache entry: one JSON value, an object (or null), with
// nothing but white space around it, whose members "errmsg" and "value" are strings or null;
// member names match in any ASCII letter case, other members are passed over, absent and null
// count as empty. Returns "value". Fails with the "errmsg" text, unchanged, when that is not
// empty (whatever "value" holds); with "token is empty" when both are empty; and with a text
// naming the fault, but never quoting the entry, when the entry is not of that form.
// Never throws.
std::expected<std::string, std::string> parseTokenEntry(std::string_view entry);

// A client of one memcached server, for one key. Making it opens no connection; each fetch
// connects when needed and may keep the connection open for the next one.
class TokenCache {
 public:
  TokenCache(HostAndPort server, std::string key);
  ~TokenCache();
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // Fetches the entry under the key with one "gets". Fails, with a text naming the server, when
  // the server cannot be reached, does not answer within the limits, answers outside the
  // protocol, answers with a value under another key or one larger than kTokenCacheEntryLimit,
  // or holds no entry under the key. A failed fetch leaves the next one to try afresh on a new
  // connection. Never prints, never throws, never writes to the cache.
  std::expected<std::string, std::string> fetch();

 private:
  // One "gets" and its answer, within the limits: the entry, or no entry (nullopt), or the
  // client's failure text.
  std::expected<std::optional<std::string>, std::string> retrieve();
  // Whether the client holds an open connection to the server.
  bool connected() const;
  // Gives the client its server again. It also forgets the failure marks that the client puts on
  // a server it could not reach, which would otherwise fail the next reads without trying.
  bool resetServer();

  // Frees the client, then the storage it was made on.
  struct MemcachedDeleter {
    void operator()(memcached_st* memc) const;
  };

  HostAndPort server_;
  std::string key_;
  // Every block of the client; while a fetch runs, none above the entry limit (with room for
  // the client's rounding and its error records).
  ClientMemory memory_;
  // The memcached client bounds each wait on the server, not the whole answer; this bounds it.
  ConnectionWatchdog watchdog_;
  std::unique_ptr<memcached_st, MemcachedDeleter> memc_;
};

}  // namespace notifier
