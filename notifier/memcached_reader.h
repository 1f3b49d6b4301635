// One key read from one memcached server with the memcached client library, in the process that
// calls it. The library trusts the server's answer: some malformed answers make it write out of
// bounds or read through a null pointer. Run this only where a crash cannot take the run down
// with it (see TokenCache), and stop serving reads after an answer marked suspect.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "notifier/settings.h"

struct memcached_st;

namespace notifier {

struct ReadOutcome {
  enum class Kind : unsigned char { kEntry, kNoEntry, kFailure };
  Kind kind = Kind::kFailure;
  std::string text;  // the entry, or the failure text; empty for kNoEntry
  // The answer broke the protocol in a way that the library may have answered by corrupting its
  // own memory: the process must serve no further reads.
  bool suspect = false;
};

class MemcachedReader {
 public:
  // Reads `key` from `server`: `connectTimeout` to connect and `waitTimeout` for each wait on the
  // server; no entry above `entryLimit` bytes is accepted or even given memory. Opens no
  // connection.
  MemcachedReader(const HostAndPort& server, std::string key,
                  std::chrono::milliseconds connectTimeout, std::chrono::milliseconds waitTimeout,
                  std::size_t entryLimit);
  ~MemcachedReader();
  MemcachedReader(const MemcachedReader&) = delete;
  MemcachedReader& operator=(const MemcachedReader&) = delete;

  // One "gets" of the key. Fails when the server cannot be reached, does not answer within the
  // limits, answers outside the protocol, with a value under another key, with more than one
  // value or with one above the limit. After a failure the next read connects afresh.
  ReadOutcome read();

  // Whether a connection to the server is open for the next read.
  bool connected() const;

 private:
  struct Client;  // the library's client and the allocators that bound its blocks
  // Gives the client its server again. It also forgets the failure marks that the client puts on
  // a server it could not reach, which would otherwise fail the next reads without trying.
  bool resetServer();
  ReadOutcome retrieve();

  HostAndPort server_;
  std::string key_;
  std::size_t entryLimit_;
  std::unique_ptr<Client> client_;
};

}  // namespace notifier
