// The program's own memcached client, for the one request the program makes of it: "gets" of one
// key, in the text protocol, on the run's event loop. Reads of many sends share one connection:
// their requests go out one behind the other and their answers are taken in order, as memcached
// answers a connection's requests. Every wait is a deadline of the loop, and nothing the server
// sends is used before the whole answer is known to be of the protocol's form (see
// memcached_answer.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "notifier/base/event_loop.h"
#include "notifier/base/failure.h"
#include "notifier/base/stop_request.h"
#include "notifier/base/unique_fd.h"
#include "notifier/net/host_and_port.h"
#include "notifier/net/name_lookup.h"

namespace notifier {

struct MemcachedLimits {
  // To connect: a fresh lookup of the server's name when one is needed, then the connection to
  // any of its addresses.
  std::chrono::milliseconds connectTimeout;
  // For writing a read's request and reading its whole answer, counted from when the connection
  // is there for it.
  std::chrono::milliseconds answerTimeout;
  // The largest value accepted.
  std::size_t entryLimit;
};

// Why a read failed, in a text that names the fault and the system's reason but never quotes what
// the server sent.
enum class MemcachedFault {
  kUnreachable,      // the name cannot be looked up, or no connection within the limit
  kNoAnswerInTime,   // the request not sent, or no whole answer, within the limit
  kBroken,           // the request could not be sent, or the connection ended before the answer
  kOutsideProtocol,  // an answer not of the form memcached_answer.h gives, or too large
  kServerError,      // an ERROR, SERVER_ERROR or CLIENT_ERROR line
};
using MemcachedFailure = Failure<MemcachedFault>;

class MemcachedClient {
 public:
  // The value stored under the key, nullopt when the server holds no entry under it, or why not.
  using Answer = std::expected<std::optional<std::string>, MemcachedFailure>;
  using Done = std::function<void(Answer)>;

  // A client of `server` on `loop`, which must outlive it. Opens nothing yet: the first read
  // connects.
  MemcachedClient(EventLoop& loop, HostAndPort server, MemcachedLimits limits);
  MemcachedClient(const MemcachedClient&) = delete;
  MemcachedClient& operator=(const MemcachedClient&) = delete;
  // Closes the connection; reads not done by then are dropped without a call.
  ~MemcachedClient();

  // Looks the server's name up ahead of the first read, waiting `limit` at most (a blocking wait,
  // for the start of a run only); the addresses serve every later connection, and the name is
  // looked up again only when none of them can be reached. Fails with the lookup's text, or at
  // once when `stop` is asked for; the first read then tries again within its own limit. Opens no
  // connection. Never prints.
  std::expected<void, std::string> lookUpServer(std::chrono::milliseconds limit,
                                                const StopRequest& stop = {});

  // Starts a "gets" of `key` (which the caller keeps within the protocol's rules for keys).
  // `done` is called once, from the loop and never within this call, with the value, nullopt, or
  // a failure: the server cannot be reached within the connect limit; the request is not written
  // or the whole answer not read within the answer limit; the connection closes, resets or is
  // given up before the answer (every read waiting on it fails so, and the next read connects
  // afresh); the answer is outside the protocol (that read fails so, the connection is given up
  // and the reads behind it fail as broken); the server answers with an error line.
  //
  // A kept connection that the server closed while no read was waiting (found closed, reset or
  // holding bytes nobody asked for when the next read comes, or refusing the first request's
  // write) is made again at no cost to the reads. A read whose limit passes while reads behind it
  // wait leaves the connection open for them: its answer, when it comes, is passed over. A read
  // whose limit passes with none behind it closes the connection. Bytes that come when no read
  // waits close the connection too. Never prints, never throws.
  void gets(std::string key, Done done);

  // True while a connection is open, for tests.
  bool connected() const { return socket_.valid(); }

 private:
  struct Read {
    std::uint64_t id = 0;
    std::string key;
    Done done;
    EventLoop::TimerId deadline = 0;
    std::uint64_t requestEnd = 0;  // where its request ends in the connection's bytes sent
    bool abandoned = false;        // failed by its deadline; its answer is passed over
  };
  enum class State { kClosed, kLookingUp, kConnecting, kOpen };
  struct Attempt {
    UniqueFd fd;
    std::string address;
  };

  void startConnecting();
  void tryAddresses();
  void startAttempts(const std::vector<SocketAddress>& addresses);
  void onAttemptReady(int fd);
  void onConnectDeadline();
  void onConnected(UniqueFd socket);
  void closeAttempts();
  void queueRequest(Read& read);
  void watchSocket();
  void flush();
  void onSocketReady(std::uint32_t events);
  void receive();
  void takeAnswers();
  void onReadDeadline(std::uint64_t id);
  bool foundClosedWhileIdle() const;

  // Fails every read still waiting (they are all waiting on the same fault), then closes.
  void failAll(MemcachedFault kind, const std::string& text);
  void complete(Read& read, Answer answer);
  void closeSocket();

  EventLoop& loop_;
  ServerAddresses addresses_;
  MemcachedLimits limits_;
  State state_ = State::kClosed;
  std::vector<Attempt> attempts_;
  std::string connectFailures_;  // "address: reason" for each address that refused
  EventLoop::TimerId connectTimer_ = 0;
  EventLoop::TimerId lookupTimer_ = 0;
  UniqueFd socket_;
  std::deque<Read> reads_;
  std::uint64_t nextRead_ = 1;
  std::string outgoing_;       // requests not yet written
  std::uint64_t written_ = 0;  // bytes of requests written on this connection
  std::string received_;       // the answers' bytes not yet taken
  // The connection was kept from an earlier read, and has taken nothing since: a write refused
  // now means the server closed it while it was idle, and it is made again for free.
  bool keptAndUntouched_ = false;
};

}  // namespace notifier
