// One connection to one memcached server, for the one request the program makes of it: "gets" of
// one key, in the text protocol. The connection is the program's own, so that every wait on the
// server is bounded as a whole and nothing the server sends is used before it is checked (see
// memcached_answer.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "notifier/base/failure.h"
#include "notifier/base/unique_fd.h"
#include "notifier/net/host_and_port.h"
#include "notifier/net/name_lookup.h"

namespace notifier {

struct MemcachedLimits {
  // To connect: a fresh lookup of the server's name when one is needed, then the connection to
  // any of its addresses.
  std::chrono::milliseconds connectTimeout;
  // For writing the request and reading the whole answer, counted from just before the write.
  std::chrono::milliseconds answerTimeout;
  // The largest value accepted.
  std::size_t entryLimit;
};

// Why a gets failed, in a text that names the fault and the system's reason but never quotes what
// the server sent.
enum class MemcachedFault {
  kUnreachable,      // the name cannot be looked up, or no connection within the limit
  kNoAnswerInTime,   // the request not sent, or no whole answer, within the limit
  kBroken,           // the request could not be sent, or the connection ended mid-answer
  kOutsideProtocol,  // an answer not of the form memcached_answer.h gives, or too large
  kServerError,      // an ERROR, SERVER_ERROR or CLIENT_ERROR line
};
using MemcachedFailure = Failure<MemcachedFault>;

class MemcachedConnection {
 public:
  // Opens nothing yet: the first gets connects.
  MemcachedConnection(HostAndPort server, MemcachedLimits limits);
  MemcachedConnection(const MemcachedConnection&) = delete;
  MemcachedConnection& operator=(const MemcachedConnection&) = delete;

  // Looks the server's name up ahead of the first gets, waiting `limit` at most; the addresses
  // serve every later connection, and the name is looked up again only when none of them can be
  // reached. Fails with the lookup's text; the first gets then tries again within its own limit.
  // Opens no connection. Never prints.
  // Ends at once, failing, when `stop` is asked for.
  std::expected<void, std::string> lookUpServer(std::chrono::milliseconds limit,
                                                const StopRequest& stop = {});

  // Fetches the value stored under `key` (which the caller keeps within the protocol's rules for
  // keys) with one "gets". Returns the value, or nullopt when the server holds no entry under the
  // key. Fails when the server cannot be reached within the connect limit, gives no whole answer
  // within the answer limit, closes or resets the connection before the end of its answer, sends
  // an answer outside the protocol (a value under another key, more than one value, a value above
  // the entry limit...), or answers with an error line.
  //
  // The connection is kept for the next call. A kept connection that the server closed while it
  // was idle (found closed, reset or holding bytes nobody asked for before the request, or
  // refusing the request's write) is made again once within the same call; once the request is
  // out, a failure is the call's. After a failure, and after an answer followed by bytes nobody
  // asked for, the connection is closed and the next call connects afresh. Never prints, never
  // throws.
  std::expected<std::optional<std::string>, MemcachedFailure> gets(std::string_view key);

  // True while a connection is open, for tests.
  bool connected() const { return socket_.valid(); }

 private:
  // Connects to the first of the server's addresses to accept, all of them tried at once, within
  // the connect limit, which covers a lookup of the name when one is needed.
  std::expected<void, MemcachedFailure> connect();
  // True when the kept connection can no longer carry a request: the server closed or reset it,
  // or sent something while nothing was asked.
  bool foundClosedWhileIdle() const;
  // Writes all of `request` by `deadline`; the error number on failure.
  std::expected<void, int> writeRequest(std::string_view request,
                                        std::chrono::steady_clock::time_point deadline);
  // Reads one whole answer into received_ and judges it.
  std::expected<std::optional<std::string>, MemcachedFailure> readAnswer(
      std::string_view key, std::chrono::steady_clock::time_point deadline);

  ServerAddresses addresses_;
  MemcachedLimits limits_;
  UniqueFd socket_;
  std::string request_;   // the current request; its storage serves every read
  std::string received_;  // the current answer's bytes; likewise
};

}  // namespace notifier
