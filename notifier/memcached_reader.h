// One key read from one memcached server with the memcached client library, with one deadline for
// the whole answer and the answer's form checked (memcached_answer.h) before the library reads
// any of it: the library bounds each wait on the server, not the whole answer, and trusts what it
// reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notifier/settings.h"

struct memcached_st;

namespace notifier {

struct ReadOutcome {
  enum class Kind : unsigned char { kEntry, kNoEntry, kFailure };
  Kind kind = Kind::kFailure;
  std::string text;  // the entry, or the failure text; empty for kNoEntry
};

class MemcachedReader {
 public:
  // Reads `key` from `server`: `connectTimeout` to connect, then `answerTimeout` for the request
  // and the whole answer; no entry above `entryLimit` bytes is accepted. Opens no connection.
  MemcachedReader(const HostAndPort& server, std::string key,
                  std::chrono::milliseconds connectTimeout, std::chrono::milliseconds answerTimeout,
                  std::size_t entryLimit);
  ~MemcachedReader();
  MemcachedReader(const MemcachedReader&) = delete;
  MemcachedReader& operator=(const MemcachedReader&) = delete;

  // One "gets" of the key. Fails when the server cannot be reached, does not answer within the
  // limits, or answers outside the form that memcached_answer.h gives. After a failure, and after
  // an answer followed by bytes nobody asked for, the next read connects afresh.
  ReadOutcome read();

 private:
  struct MemcachedDeleter {
    void operator()(memcached_st* memc) const;
  };

  // Gives the client its server again, closing its connection. It also forgets the failure marks
  // that the client puts on a server it could not reach, which would otherwise fail the next
  // reads without trying.
  bool resetServer();
  // The socket of the client's connection to the server, or -1 when it has none.
  int connection();
  // Waits for a whole answer of the right form on `socket` until `deadline`, without taking it
  // off the socket. Returns its length, or the failure text.
  std::expected<std::size_t, std::string> awaitAnswer(
      int socket, std::chrono::steady_clock::time_point deadline);
  // Lets the client read the answer that awaitAnswer found whole and of the right form.
  ReadOutcome fetch();

  HostAndPort server_;
  std::string key_;
  std::chrono::milliseconds answerTimeout_;
  std::size_t entryLimit_;
  std::vector<char> peeked_;      // room for the longest answer of the right form, and a byte more
  int socket_ = -1;               // the connection's socket as last found; checked before each use
  std::uint16_t socketPort_ = 0;  // its local port
  // All the connection had received when the last read ended; unknown for a connection that
  // has not been seen to start, or whose count cannot be had.
  std::optional<std::uint64_t> receivedAtEnd_;
  std::unique_ptr<memcached_st, MemcachedDeleter> memc_;
};

}  // namespace notifier
