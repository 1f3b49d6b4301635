/*
 * Runs MemcachedClient against a scripted server on a loopback port and checks the outcome of each
 * read, the requests sent and the number of connections made. The server carries out its replies
 * on its own thread, while the client's event loop turns on the test's thread, inside
 * Client::settle or a test's own loop. Stored values mostly begin with SECRET, which lets
 * expectOutcome check that no failure text leaks one. A test that depends on what the server does
 * after an answer calls waitForReplies before the next read.
 */
#include "notifier/token_cache/memcached_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "notifier/base/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using notifier::EventLoop;
using notifier::MemcachedClient;
using notifier::UniqueFd;

constexpr std::string_view kKey = "wx0123456789abcdef";
// The scripts are timed around these limits: two pauses of 20 ms stay within the 100 ms for an
// answer, one of 300 ms does not. A value of 65 bytes is one over entryLimit.
const notifier::MemcachedLimits kLimits{
    .connectTimeout = 100ms, .answerTimeout = 100ms, .entryLimit = 64};

// What the stand-in does after one request.
struct Send {
  std::string bytes;
};
struct Pause {
  std::chrono::milliseconds time;
};
struct Close {};
struct Reset {};  // closes with a TCP reset instead of an orderly end
using Action = std::variant<Send, Pause, Close, Reset>;
using Reply = std::vector<Action>;
// The replies on one connection, one per request, in order.
using ConnectionScript = std::vector<Reply>;

// A memcached stand-in on a loopback port that answers each request with the next reply of its
// script, connection by connection. It runs on a thread of its own, so that the connection under
// test meets a real peer through real sockets.
class ScriptedMemcached {
 public:
  explicit ScriptedMemcached(std::vector<ConnectionScript> scripts)
      : scripts_(std::move(scripts)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port stays zero, so the system picks a free one and getsockname reads it back. Listening
    // starts before the constructor returns, so a client can connect at once, even if the thread
    // has not reached accept yet.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // Thrown before the thread starts, as the destructor that joins it does not run for a
      // half-built object.
      throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because serve uses the listener and the scripts, and port_ is not written
    // again afterwards.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread notices stop_ within about 10 ms while it waits for input. A Pause is not cut
  // short, so the join can last until the rest of it has passed.
  ~ScriptedMemcached() {
    stop_ = true;
    thread_.join();
  }

  notifier::HostAndPort address() const { return {"127.0.0.1", port_}; }

  int connectionsAccepted() const { return accepted_; }

  std::vector<std::string> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits until `count` replies have been carried out whole, a closing one included.
  void waitForReplies(std::size_t count) {
    // Gives up after 5 seconds without reporting it; the checks that follow in the test have to
    // show the difference. The count runs over all connections, not per connection.
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, 5s, [&] { return replies_ >= count; });
  }

 private:
  // Waits for `fd` to have something to read; false when stopped first.
  bool waitReadable(int fd) {
    // The short poll lets stop_ be seen regularly. A peer that has closed also counts as readable,
    // and the recv that follows then returns 0 or an error.
    while (!stop_) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 10) > 0) return true;
    }
    return false;
  }

  // Called after carryOut has returned, so a counted reply has already done its pauses and its
  // close.
  void replyDone() {
    const std::lock_guard lock(mutex_);
    ++replies_;
    done_.notify_all();
  }

  // Takes the scripts in order, one accepted connection for each, and returns early once stopped.
  // A connection the client opens beyond the last script is never accepted and so not counted.
  void serve() {
    for (const ConnectionScript& script : scripts_) {
      if (!waitReadable(listener_.get())) return;
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ++accepted_;
      // Holds bytes that do not yet form a whole request, since one recv may bring part of a
      // request or several at once.
      std::string pending;
      bool open = true;
      for (std::size_t next = 0; open && next < script.size();) {
        if (!waitReadable(connection.get())) return;
        char buffer[512];
        const ssize_t got = ::recv(connection.get(), buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        // Replies are carried out strictly one after another, so a Pause for one request also
        // delays the answers to those behind it. Once a reply closes the connection, requests left
        // in the buffer are neither recorded nor answered.
        for (std::size_t end; open && (end = pending.find("\r\n")) != std::string::npos;) {
          {
            // The lock ends with this block: carryOut may sleep, and replyDone takes the same
            // mutex, which would deadlock if it were still held.
            const std::lock_guard lock(mutex_);
            requests_.push_back(pending.substr(0, end + 2));
          }
          pending.erase(0, end + 2);
          open = carryOut(script[next++], connection);
          replyDone();
        }
      }
      // Held open until the client lets go of it, so that the next connection is a new one.
      while (open && waitReadable(connection.get())) {
        // Bytes read here are dropped and do not show up in requests().
        char buffer[512];
        if (::recv(connection.get(), buffer, sizeof(buffer), 0) <= 0) break;
      }
    }
  }

  // Returns whether the connection is still open.
  static bool carryOut(const Reply& reply, UniqueFd& connection) {
    // A Close or Reset ends the reply, so actions listed after it are not run.
    for (const Action& action : reply) {
      // MSG_NOSIGNAL keeps a send to a client that has already gone from ending the test process
      // with SIGPIPE.
      if (const auto* send = std::get_if<Send>(&action)) {
        ::send(connection.get(), send->bytes.data(), send->bytes.size(), MSG_NOSIGNAL);
      } else if (const auto* pause = std::get_if<Pause>(&action)) {
        std::this_thread::sleep_for(pause->time);
      } else if (std::holds_alternative<Reset>(action)) {
        // Lingering for zero seconds makes the close send a reset, which the client sees as an
        // error instead of an end of stream.
        const linger abort{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        connection.reset();
        return false;
      } else {
        connection.reset();
        return false;
      }
    }
    return true;
  }

  std::vector<ConnectionScript> scripts_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<int> accepted_ = 0;
  // Guards requests_ and replies_, which the server's thread writes and the test's thread waits on
  // or copies. It is mutable because requests() is const.
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::string> requests_;
  std::size_t replies_ = 0;
  std::thread thread_;
};

// Builds an answer with flags 0 and no cas. For SECRET-1 that is a 30-byte VALUE line, 8 bytes of
// data and 7 bytes of ending, 45 in all.
std::string valueAnswer(std::string_view value) {
  return "VALUE " + std::string(kKey) + " 0 " + std::to_string(value.size()) + "\r\n" +
         std::string(value) + "\r\nEND\r\n";
}

using FailureKind = notifier::MemcachedFault;

// What one gets should give: a value, no entry, or a failure of `failureKind` holding `text`.
struct Expected {
  enum class Kind { kValue, kNoEntry, kFailure } kind;
  // Compared whole for a value, but only searched for within the error text for a failure.
  std::string text;
  FailureKind failureKind = FailureKind::kUnreachable;
};
Expected value(std::string text) {
  return {Expected::Kind::kValue, std::move(text)};
}
Expected failure(FailureKind kind, std::string part) {
  return {Expected::Kind::kFailure, std::move(part), kind};
}
const Expected kNoEntry{Expected::Kind::kNoEntry, ""};

// The answer has two layers: the outer one holds a result or an error, the inner one an entry or
// none. The ASSERT lines leave this function before an absent layer is dereferenced, but they do
// not stop the calling test.
void expectOutcome(const MemcachedClient::Answer& got, const Expected& want) {
  switch (want.kind) {
    case Expected::Kind::kValue:
      ASSERT_TRUE(got.has_value()) << got.error().text;
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, want.text);
      break;
    case Expected::Kind::kNoEntry:
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_FALSE(got->has_value());
      break;
    case Expected::Kind::kFailure:
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, want.failureKind) << got.error().text;
      EXPECT_NE(got.error().text.find(want.text), std::string::npos) << got.error().text;
      EXPECT_EQ(got.error().text.find("SECRET"), std::string::npos) << got.error().text;
      break;
  }
}

// A client on a loop of its own, and its reads' answers as they come.
struct Client {
  // Declared before the client, which is built on it, and therefore destroyed after it.
  std::unique_ptr<EventLoop> loop = *EventLoop::open();
  MemcachedClient client;
  // An empty slot marks a read that is still waiting; settle looks for these.
  std::vector<std::optional<MemcachedClient::Answer>> answers;

  explicit Client(const notifier::HostAndPort& server) : client(*loop, server, kLimits) {}

  // Starts a read; its answer lands in answers[index].
  std::size_t start() {
    const std::size_t index = answers.size();
    // The slot exists before gets is called, so the callback finds it whenever it runs. It keeps
    // an index rather than a reference, because a later start may move the vector's elements.
    answers.emplace_back();
    client.gets(std::string(kKey), [this, index](MemcachedClient::Answer answer) {
      answers[index] = std::move(answer);
    });
    return index;
  }

  // Turns the loop until every read started has its answer (each read is bounded by its limits).
  void settle() {
    // The time given to turn is renewed each round, so only the arrival of all answers ends this
    // loop.
    while (std::ranges::any_of(answers, [](const auto& a) { return !a.has_value(); })) {
      loop->turn(EventLoop::Clock::now() + 1s);
    }
  }

  // Also waits for reads started earlier, since settle covers every slot.
  MemcachedClient::Answer read() {
    const std::size_t index = start();
    settle();
    return *answers[index];
  }
};

TEST(MemcachedClientTest, ReadsAnswersAndKeepsOrRemakesTheConnection) {
  const std::string token = valueAnswer("SECRET-1");
  struct Case {
    std::string name;
    std::vector<ConnectionScript> scripts;
    std::vector<Expected> reads;  // one gets each, in order
    // Counts accepted connections, which tells a kept connection from a remade one even where the
    // reads give the same values.
    int connections;
  };
  // Scripts nest as connections, then replies, then actions. In the case of an answer in pieces,
  // the cuts at 3 and 33 fall inside the word VALUE and after SEC, three bytes into the data. A
  // cut at 20 ends inside the key.
  const Case cases[] = {
      {"whole answers on one kept connection",
       {{{Send{token}}, {Send{valueAnswer("SECRET-2")}}}},
       {value("SECRET-1"), value("SECRET-2")},
       1},
      {"no entry", {{{Send{"END\r\n"}}}}, {kNoEntry}, 1},
      {"an answer in pieces",
       {{{Send{"VAL"}, Pause{20ms}, Send{token.substr(3, 30)}, Pause{20ms},
          Send{token.substr(33)}}}},
       {value("SECRET-1")},
       1},
      {"bytes beyond the answer: the next read connects afresh",
       {{{Send{token + "VALUE " + std::string(kKey) + " 0 1\r\n"}}}, {{Send{token}}}},
       {value("SECRET-1"), value("SECRET-1")},
       2},
      {"closed mid-answer",
       {{{Send{token.substr(0, 20)}, Close{}}}},
       {failure(FailureKind::kBroken, "closed")},
       1},
      {"reset mid-answer",
       {{{Send{token.substr(0, 20)}, Pause{10ms}, Reset{}}}},
       {failure(FailureKind::kBroken, "Connection reset")},
       1},
      {"silence",
       {{{Pause{300ms}}}},
       {failure(FailureKind::kNoAnswerInTime, "no whole answer within 100 ms")},
       1},
      {"an answer outside the protocol, then a fresh connection",
       {{{Send{"VALUE wx0000000000000000 0 8\r\nSECRET-1\r\nEND\r\n"}}}, {{Send{token}}}},
       {failure(FailureKind::kOutsideProtocol,
                "answer outside the protocol: a value under another key"),
        value("SECRET-1")},
       2},
      {"an error line",
       {{{Send{"SERVER_ERROR out of memory\r\n"}}}},
       {failure(FailureKind::kServerError, "the server answered SERVER_ERROR out of memory")},
       1},
      {"an entry above the limit",
       {{{Send{valueAnswer(std::string(65, 'x'))}}}},
       {failure(FailureKind::kOutsideProtocol, "an entry larger than 64 bytes")},
       1},
      {"closed while idle: made again at no cost",
       {{{Send{token}, Close{}}}, {{Send{token}}}},
       {value("SECRET-1"), value("SECRET-1")},
       2},
      {"reset while idle: made again at no cost",
       {{{Send{token}, Reset{}}}, {{Send{token}}}},
       {value("SECRET-1"), value("SECRET-1")},
       2},
      {"bytes nobody asked for while idle: made again at no cost",
       {{{Send{token}, Pause{10ms}, Send{"END\r\n"}}}, {{Send{token}}}},
       {value("SECRET-1"), value("SECRET-1")},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server comes first because the client needs its port; the client is then destroyed first
    // and lets go of its connection.
    ScriptedMemcached server(c.scripts);
    Client client(server.address());
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i + 1));
      expectOutcome(client.read(), c.reads[i]);
      // The stand-in finishes its reply (a close after the answer, say) before the next read.
      server.waitForReplies(i + 1);
    }
    EXPECT_EQ(server.connectionsAccepted(), c.connections);
    for (const std::string& request : server.requests()) {
      EXPECT_EQ(request, "gets " + std::string(kKey) + "\r\n");
    }
    // One request per read shows that a failed read is not sent again and that a remade connection
    // repeats nothing.
    EXPECT_EQ(server.requests().size(), c.reads.size());
  }
}

TEST(MemcachedClientTest, AnAnswerSplitAtAnyByteIsReadWhole) {
  const std::string answer = valueAnswer("SECRET-1");
  ConnectionScript script;
  // Cuts of 1 to 44 split the 45 bytes at each inner position, one reply per cut, all on the same
  // connection.
  for (std::size_t cut = 1; cut < answer.size(); ++cut) {
    // The pause gives the client time to take in the first part alone, before the rest arrives.
    script.push_back({Send{answer.substr(0, cut)}, Pause{2ms}, Send{answer.substr(cut)}});
  }
  ScriptedMemcached server({script});
  Client client(server.address());
  for (std::size_t cut = 1; cut < answer.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    expectOutcome(client.read(), value("SECRET-1"));
  }
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST(MemcachedClientTest, SilenceEndsTheReadNearItsLimit) {
  ScriptedMemcached server({{{Pause{1s}}}});
  Client client(server.address());
  const auto started = std::chrono::steady_clock::now();
  expectOutcome(client.read(),
                failure(FailureKind::kNoAnswerInTime, "no whole answer within 100 ms"));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound allows 5 ms of slack under the 100 ms limit. The upper one stays below the
  // server's pause of 1 s, so the read must have ended by its own limit.
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 900ms);
  // No other read was waiting, and the silent connection is expected to be given up.
  EXPECT_FALSE(client.client.connected());
}

TEST(MemcachedClientTest, NamesWhyItCannotConnect) {
  // A port that was just free: nothing listens there.
  std::uint16_t port = 0;
  {
    // With no scripts the thread returns at once. Leaving the block destroys the server and frees
    // its port.
    ScriptedMemcached closed({});
    port = closed.address().port;
  }
  Client refused({"127.0.0.1", port});
  expectOutcome(refused.read(), failure(FailureKind::kUnreachable,
                                        "cannot connect: 127.0.0.1:" + std::to_string(port) +
                                            ": Connection refused"));

  // The .invalid domain is reserved and never resolves, so the failure comes from the lookup,
  // before any connection attempt.
  Client unknown({"no-such-host.invalid", 11211});
  expectOutcome(unknown.read(),
                failure(FailureKind::kUnreachable, "cannot look up no-such-host.invalid"));
}

TEST(MemcachedClientTest, ReadsAtOnceShareOneConnectionAndTakeTheirAnswersInOrder) {
  ConnectionScript script;
  for (int i = 1; i <= 5; ++i) script.push_back({Send{valueAnswer("SECRET-" + std::to_string(i))}});
  ScriptedMemcached server({script});
  Client client(server.address());
  // All five reads start before the loop turns, so they are outstanding together.
  for (int i = 0; i < 5; ++i) client.start();
  client.settle();
  // The server numbers its answers by arrival, so the read at index 0 must hold SECRET-1 and the
  // one at index 4 SECRET-5. A swapped pair would show here.
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE("read " + std::to_string(i + 1));
    expectOutcome(*client.answers[i], value("SECRET-" + std::to_string(i + 1)));
  }
  EXPECT_EQ(server.connectionsAccepted(), 1);
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST(MemcachedClientTest, AConnectionThatBreaksFailsEveryReadWaitingOnItAndIsMadeAgain) {
  // The first request closes the connection with all five requests out.
  ScriptedMemcached server({{{Close{}}}, {{Send{valueAnswer("SECRET-6")}}}});
  Client client(server.address());
  for (int i = 0; i < 5; ++i) client.start();
  client.settle();
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE("read " + std::to_string(i + 1));
    expectOutcome(*client.answers[i], failure(FailureKind::kBroken, "closed"));
  }
  // The close counts as the first reply, though only one of the five requests was taken up.
  server.waitForReplies(1);
  expectOutcome(client.read(), value("SECRET-6"));
  EXPECT_EQ(server.connectionsAccepted(), 2);
}

TEST(MemcachedClientTest, AReadPastItsLimitLeavesItsAnswerToNobodyAndTheNextReadItsOwn) {
  // The first answer comes after the first read's limit, while the second read still waits.
  ScriptedMemcached server(
      {{{Pause{150ms}, Send{valueAnswer("SECRET-1")}}, {Send{valueAnswer("SECRET-2")}}}});
  Client client(server.address());
  client.start();
  const auto started = std::chrono::steady_clock::now();
  // A turn may return early, so the loop repeats until 60 ms have passed. The second read then has
  // until about 160 ms: the first read expires at 100 ms, and both answers come at about 150 ms.
  while (std::chrono::steady_clock::now() - started < 60ms) {
    client.loop->turn(started + 60ms);
  }
  client.start();
  client.settle();
  expectOutcome(*client.answers[0],
                failure(FailureKind::kNoAnswerInTime, "no whole answer within 100 ms"));
  // The late SECRET-1 must be dropped in place of the expired read. Handing it to the next waiting
  // read would give that one the wrong value.
  expectOutcome(*client.answers[1], value("SECRET-2"));
  // Unlike after plain silence, the connection is kept here, since a second read was still waiting
  // on it.
  EXPECT_TRUE(client.client.connected());
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

}  // namespace
