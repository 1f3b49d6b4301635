// The token cache: the memcached server where another process keeps the current WeChat access
// token under the application identifier. It is only ever read here, one retrieval per token read.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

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

// A client of one memcached server, for one key. The memcached client library runs in a child
// process of its own, started at the first fetch: a malformed answer can crash the library, and
// it bounds each wait on the server but not the whole answer. The child ends, and the next fetch
// starts another, after a fetch that overran its time, ended the child or left it suspect.
class TokenCache {
 public:
  TokenCache(HostAndPort server, std::string key);
  // Ends the child, if any.
  ~TokenCache();
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // Fetches the entry under the key with one "gets". Fails, with a text naming the server, when
  // the server cannot be reached, does not answer within the limits, answers outside the
  // protocol, answers with a value under another key or one larger than kTokenCacheEntryLimit,
  // or holds no entry under the key, and when the child cannot be started or ends. A failed fetch
  // leaves the next one to try afresh on a new connection. Never prints, never throws, never
  // writes to the cache.
  std::expected<std::string, std::string> fetch();

 private:
  struct Reply;
  bool startChild(std::string& failure);
  // Ends the child: with `kill` at once, otherwise once it has read the end of the channel.
  void stopChild(bool kill);
  // The child's reply to one request, or why none came before `deadline`.
  std::expected<Reply, std::string> awaitReply(std::chrono::steady_clock::time_point deadline);

  HostAndPort server_;
  std::string key_;
  int child_ = -1;               // process id, or -1
  int channel_ = -1;             // this end of the socket pair to the child
  bool childConnected_ = false;  // the child's connection to the server is open
};

}  // namespace notifier
