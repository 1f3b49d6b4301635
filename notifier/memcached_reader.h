// One key read from one memcached server with the memcached client library. The library bounds
// each wait on the server but not the whole answer, and trusts what it reads (see
// memcached_answer.h). So the library sends the request, but the answer is taken off the
// connection here, within one deadline, and checked; only a whole answer of the right form is
// then handed to the library to read, on a socket of its own that holds nothing else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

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
  ~MemcachedReader();  // closes the local socket pair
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
  // Forgets the connection's socket, closing the copy kept of it.
  void forgetConnection();
  // Takes a whole answer of the right form off `socket` into `received_` by `deadline`. Returns
  // whether more bytes than the answer came, or the failure text.
  std::expected<bool, std::string> receiveAnswer(int socket,
                                                 std::chrono::steady_clock::time_point deadline);
  // Lets the client read the answer in `received_`: for the time of the read, its socket `socket`
  // is a local one that holds exactly that answer.
  ReadOutcome letClientRead(int socket);

  HostAndPort server_;
  std::string key_;
  std::chrono::milliseconds answerTimeout_;
  std::size_t entryLimit_;
  std::string received_;          // bytes taken off the connection for the current answer
  std::size_t answerLength_ = 0;  // of the answer at the start of received_
  int socket_ = -1;               // the client's socket to the server, as last found
  int socketCopy_ = -1;           // a second descriptor of the same connection
  std::uint16_t socketPort_ = 0;  // its local port
  int feed_[2] = {-1, -1};        // the local socket pair the client reads answers from
  std::unique_ptr<memcached_st, MemcachedDeleter> memc_;
};

}  // namespace notifier
