// The token cache: the memcached server where another process keeps the current WeChat access
// token under the application identifier. It is only ever read here, one retrieval per token read.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/settings.h"

struct memcached_st;

namespace notifier {

// Limits of one token read: to open the connection, and for each wait on the server while the
// request goes out and its answer comes back.
inline constexpr std::chrono::milliseconds kTokenCacheConnectTimeout{100};
inline constexpr std::chrono::milliseconds kTokenCacheWaitTimeout{100};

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
  // the server cannot be reached, does not answer within the limits, answers outside the protocol
  // or holds no entry under the key. A failed fetch leaves the next one to try afresh. Never
  // prints, never throws, never writes to the cache.
  std::expected<std::string, std::string> fetch();

 private:
  // Gives the client its server again. It also forgets the failure marks that the client puts on
  // a server it could not reach, which would otherwise fail the next reads without trying.
  bool resetServer();

  struct MemcachedDeleter {
    void operator()(memcached_st* memc) const;
  };

  HostAndPort server_;
  std::string key_;
  std::unique_ptr<memcached_st, MemcachedDeleter> memc_;
};

}  // namespace notifier
