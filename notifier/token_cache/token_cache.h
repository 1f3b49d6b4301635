// The token cache: the memcached server where another process keeps the current WeChat access
// token under the application identifier. It is only ever read here, one retrieval per token read.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "notifier/base/event_loop.h"
#include "notifier/delivery/delivery_failure.h"
#include "notifier/delivery/token_source.h"
#include "notifier/net/host_and_port.h"
#include "notifier/token_cache/memcached_client.h"

namespace notifier {

// Limits of one token read: to open the connection, and for the request and the whole answer,
// counted from when the connection is there for it.
inline constexpr std::chrono::milliseconds kTokenCacheConnectTimeout{100};
inline constexpr std::chrono::milliseconds kTokenCacheAnswerTimeout{100};
// Limit of the lookup of the token cache's name before the first read, as for the operator
// server's name; a lookup needed later counts against a read's connect limit.
inline constexpr std::chrono::seconds kTokenCacheLookupTimeout{5};
// The largest entry a read accepts. An access token is a few hundred bytes; the limit keeps an
// answer that announces gigabytes from reserving them.
inline constexpr std::size_t kTokenCacheEntryLimit = 64 * 1024;

// The cause of a failure that the entry's own "errmsg" reports: the writing process's trouble.
inline constexpr std::string_view kTokenWriterReportsAnError = "token writer reports an error";
// The cause of a failure for an entry that is not of the form a token keeper writes.
inline constexpr std::string_view kTokenEntryMalformed = "token cache entry malformed";

// Reads the access token out of a token cache entry: one JSON value, an object (or null), with
// nothing but white space around it, whose members "errmsg" and "value" are strings or null;
// member names match in any ASCII letter case, other members are passed over, absent and null
// count as empty. Returns "value". Fails with the "errmsg" text, unchanged, when that is not
// empty (whatever "value" holds; cause "token writer reports an error"); with "token is empty"
// when both are empty; and with a text naming the fault, but never quoting the entry, when the
// entry is not of that form (cause "token cache entry malformed"). Never throws.
std::expected<std::string, DeliveryFailure> parseTokenEntry(std::string_view entry);

// The token source of a run: the entry under the application identifier in one memcached
// server, read with one "gets" for every token, on the run's event loop. Making it opens no
// connection; the connection is kept from one read to the next, and reads under way at once share
// it.
class TokenCache final : public TokenSource {
 public:
  TokenCache(EventLoop& loop, HostAndPort server, std::string key);

  // Looks the server's name up, waiting kTokenCacheLookupTimeout at most, so that reads connect
  // to its addresses without a lookup of their own. Fails with a text naming the server; the
  // reads then try again, each within its connect limit. Ends at once, failing, when `stop` is
  // asked for. Opens no connection; never prints.
  std::expected<void, std::string> lookUpServer(const StopRequest& stop = {});

  // Reads the entry and gives its token (parseTokenEntry). Fails, with a text naming the server
  // ("token cache host:port: ..."), when the server cannot be reached, does not answer within
  // the limits, answers outside the protocol, with a value under another key, more than one value
  // or one larger than kTokenCacheEntryLimit, or holds no entry under the key; or with
  // parseTokenEntry's failure. Each kind of failure has a cause of its own ("token cache
  // unreachable", "no entry in the token cache"...). Never writes to the cache.
  void readToken(Done done) override;

 private:
  Token tokenOf(const MemcachedClient::Answer& entry) const;

  std::string key_;
  std::string where_;  // "token cache host:port: ", the start of every failure text
  MemcachedClient client_;
};

// One read of the token in `server` under `key`, on a loop of its own, for a caller that has
// nothing else to wait for (notifier --check): the name looked up within kTokenCacheLookupTimeout,
// then the read within its limits.
TokenSource::Token readTokenOnce(const HostAndPort& server, const std::string& key);

}  // namespace notifier
