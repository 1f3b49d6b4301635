#include "notifier/token_cache/memcached_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "notifier/base/secret_memory.h"
#include "notifier/net/tcp_connect.h"
#include "notifier/token_cache/memcached_answer.h"

namespace notifier {
namespace {

using Kind = MemcachedFault;

// Enough for a token entry in one receive; a longer answer takes more rounds.
constexpr std::size_t kReceiveChunk = 16 * 1024;
// How often a lookup under way is asked whether it has ended: the resolver offers no descriptor
// to watch.
constexpr std::chrono::milliseconds kLookupPoll{5};
// Reads that passed their limit while others waited behind them hold their place until their
// answer comes; past this many, a server that no longer answers is given up on.
constexpr std::size_t kMaxAbandoned = 256;

std::string millisecondsText(std::chrono::milliseconds limit) {
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

MemcachedClient::MemcachedClient(EventLoop& loop, HostAndPort server, MemcachedLimits limits)
    : loop_(loop), addresses_(std::move(server)), limits_(limits) {}

MemcachedClient::~MemcachedClient() {
  for (Read& read : reads_) loop_.cancel(read.deadline);
  closeSocket();
}

std::expected<void, std::string> MemcachedClient::lookUpServer(std::chrono::milliseconds limit,
                                                               const StopRequest& stop) {
  const auto found = addresses_.get(EventLoop::Clock::now() + limit, stop);
  if (!found) return std::unexpected(found.error());
  return {};
}

void MemcachedClient::gets(std::string key, Done done) {
  if (state_ == State::kOpen && reads_.empty()) {
    if (foundClosedWhileIdle()) {
      closeSocket();
    } else {
      keptAndUntouched_ = true;
    }
  }
  reads_.push_back(Read{.id = nextRead_++, .key = std::move(key), .done = std::move(done)});
  switch (state_) {
    case State::kClosed:
      startConnecting();
      break;
    case State::kLookingUp:
    case State::kConnecting:
      break;  // its request goes out with the others' once the connection is made
    case State::kOpen:
      queueRequest(reads_.back());
      flush();
      break;
  }
}

void MemcachedClient::startConnecting() {
  state_ = State::kLookingUp;
  connectFailures_.clear();
  connectTimer_ = loop_.at(loop_.now() + limits_.connectTimeout, [this] { onConnectDeadline(); });
  tryAddresses();
}

void MemcachedClient::tryAddresses() {
  lookupTimer_ = 0;
  std::optional<std::expected<std::vector<SocketAddress>, std::string>> found = addresses_.tryGet();
  if (!found) {
    lookupTimer_ = loop_.at(loop_.now() + kLookupPoll, [this] { tryAddresses(); });
    return;
  }
  if (!*found) {
    failAll(Kind::kUnreachable, found->error());
    return;
  }
  startAttempts(**found);
}

// Every address at once, so that one that drops the attempt silently does not use up the time
// the others need.
void MemcachedClient::startAttempts(const std::vector<SocketAddress>& addresses) {
  state_ = State::kConnecting;
  for (std::size_t i = 0; i < addresses.size() && i < kMaxConnectAddresses; ++i) {
    std::expected<BegunConnect, int> begun = beginConnect(addresses[i]);
    if (!begun) {
      noteConnectFailure(connectFailures_, addresses[i].text(), begun.error());
      continue;
    }
    if (begun->connected) {
      closeAttempts();
      onConnected(std::move(begun->fd));
      return;
    }
    const int watched = begun->fd.get();
    if (!loop_.watch(watched, EPOLLOUT,
                     [this, watched](std::uint32_t) { onAttemptReady(watched); })) {
      noteConnectFailure(connectFailures_, addresses[i].text(), errno);
      continue;
    }
    attempts_.push_back({std::move(begun->fd), addresses[i].text()});
  }
  if (attempts_.empty()) {
    addresses_.markFailed();
    failAll(Kind::kUnreachable, connectFailureText(connectFailures_));
  }
}

void MemcachedClient::onAttemptReady(int fd) {
  const auto attempt =
      std::ranges::find_if(attempts_, [fd](const Attempt& a) { return a.fd.get() == fd; });
  if (attempt == attempts_.end()) return;
  const int error = connectResult(fd);
  if (error == EINPROGRESS) return;
  loop_.unwatch(fd);
  if (error == 0) {
    UniqueFd connected = std::move(attempt->fd);
    attempts_.erase(attempt);
    closeAttempts();
    onConnected(std::move(connected));
    return;
  }
  noteConnectFailure(connectFailures_, attempt->address, error);
  attempts_.erase(attempt);
  if (attempts_.empty()) {
    addresses_.markFailed();
    failAll(Kind::kUnreachable, connectFailureText(connectFailures_));
  }
}

void MemcachedClient::onConnectDeadline() {
  connectTimer_ = 0;
  const bool lookingUp = state_ == State::kLookingUp;
  const std::string within = "no answer within " + millisecondsText(limits_.connectTimeout);
  if (lookingUp) {
    failAll(Kind::kUnreachable, "cannot look up " + addresses_.server().host + ": " + within);
    return;
  }
  addresses_.markFailed();
  failAll(Kind::kUnreachable, connectTimeoutText(limits_.connectTimeout, connectFailures_));
}

void MemcachedClient::onConnected(UniqueFd socket) {
  loop_.cancel(connectTimer_);
  loop_.cancel(lookupTimer_);
  socket_ = std::move(socket);
  // Small requests, each waited for: nothing to gain from holding one back.
  const int on = 1;
  ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  state_ = State::kOpen;
  keptAndUntouched_ = false;
  for (Read& read : reads_) queueRequest(read);
  flush();
}

void MemcachedClient::closeAttempts() {
  for (Attempt& attempt : attempts_) loop_.unwatch(attempt.fd.get());
  attempts_.clear();
}

// The read's request joins those going out, and its limit starts: the connection is there for
// it now.
void MemcachedClient::queueRequest(Read& read) {
  outgoing_.append("gets ").append(read.key).append("\r\n");
  read.requestEnd = written_ + outgoing_.size();
  loop_.cancel(read.deadline);
  const std::uint64_t id = read.id;
  read.deadline = loop_.at(loop_.now() + limits_.answerTimeout, [this, id] { onReadDeadline(id); });
}

void MemcachedClient::watchSocket() {
  const int fd = socket_.get();
  const std::uint32_t events = EPOLLIN | (outgoing_.empty() ? 0U : EPOLLOUT);
  if (!loop_.watch(fd, events, [this](std::uint32_t ready) { onSocketReady(ready); })) {
    failAll(Kind::kBroken, std::string("cannot watch the connection: ") + std::strerror(errno));
  }
}

void MemcachedClient::flush() {
  while (!outgoing_.empty()) {
    const ssize_t sent =
        ::send(socket_.get(), outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      outgoing_.erase(0, static_cast<std::size_t>(sent));
      written_ += static_cast<std::uint64_t>(sent);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
    const int error = errno;
    // The server closed the kept connection while it was idle, just as these requests went out:
    // nothing of an answer can have come, so a new connection costs the reads nothing.
    if (keptAndUntouched_ && received_.empty() && (error == EPIPE || error == ECONNRESET)) {
      closeSocket();
      for (Read& read : reads_) loop_.cancel(read.deadline);
      startConnecting();
      return;
    }
    failAll(Kind::kBroken, std::string("cannot send the request: ") + std::strerror(error));
    return;
  }
  watchSocket();
}

void MemcachedClient::onSocketReady(std::uint32_t events) {
  if ((events & EPOLLOUT) != 0) flush();
  if (state_ == State::kOpen && (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) receive();
}

void MemcachedClient::receive() {
  while (state_ == State::kOpen) {
    const std::size_t before = received_.size();
    ssize_t got = 0;
    int error = 0;
    received_.resize_and_overwrite(before + kReceiveChunk, [&](char* data, std::size_t) {
      got = ::recv(socket_.get(), data + before, kReceiveChunk, MSG_DONTWAIT);
      error = errno;
      return before + static_cast<std::size_t>(got > 0 ? got : 0);
    });
    if (got > 0) {
      keptAndUntouched_ = false;
      takeAnswers();
      // Less than asked for: nothing more is there for now, and the loop says when there is.
      if (static_cast<std::size_t>(got) < kReceiveChunk) return;
      continue;
    }
    if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) return;
    if (reads_.empty()) {
      closeSocket();  // closed or reset while idle: the next read connects afresh
    } else if (got == 0) {
      failAll(Kind::kBroken, "the server closed the connection before the end of its answer");
    } else {
      failAll(Kind::kBroken, std::string("the connection failed before the end of the answer: ") +
                                 std::strerror(error));
    }
    return;
  }
}

void MemcachedClient::takeAnswers() {
  while (!reads_.empty() && !received_.empty()) {
    Read& read = reads_.front();
    // The check refuses an answer as soon as it is longer than any of its form can be, so
    // received_ stays bounded.
    const AnswerCheck check = checkGetsAnswer(received_, read.key, limits_.entryLimit);
    if (check.verdict == AnswerCheck::Verdict::kIncomplete) return;
    if (check.verdict == AnswerCheck::Verdict::kMalformed) {
      complete(read, failure(Kind::kOutsideProtocol, check.fault));
      reads_.pop_front();
      failAll(Kind::kBroken, "the connection was given up after an answer outside the protocol");
      return;
    }
    Answer answer;
    switch (check.says) {
      case AnswerCheck::Says::kValue:
        answer = received_.substr(check.valueOffset, check.valueLength);
        break;
      case AnswerCheck::Says::kNoEntry:
        answer = std::nullopt;
        break;
      case AnswerCheck::Says::kError:
        // The line is printable ASCII by the check; without its CR LF.
        answer = failure(Kind::kServerError,
                         "the server answered " + received_.substr(0, check.length - 2));
        break;
    }
    // The answer holds the token: no copy of it stays behind in the buffer.
    eraseFrontWiped(received_, check.length);
    complete(read, std::move(answer));
    reads_.pop_front();
  }
  // A server that sends what nobody asked for is not trusted with the next request.
  if (reads_.empty() && !received_.empty()) closeSocket();
}

void MemcachedClient::onReadDeadline(std::uint64_t id) {
  const auto read = std::ranges::find_if(reads_, [id](const Read& r) { return r.id == id; });
  if (read == reads_.end()) return;
  read->deadline = 0;
  const bool sent = state_ == State::kOpen && written_ >= read->requestEnd;
  Answer late =
      failure(Kind::kNoAnswerInTime,
              sent ? "no whole answer within " + millisecondsText(limits_.answerTimeout)
                   : "the request not sent within " + millisecondsText(limits_.answerTimeout));
  const bool last = std::next(read) == reads_.end();
  complete(*read, std::move(late));
  if (last) {
    // Nobody waits behind it: the connection goes, and its late answer with it.
    reads_.erase(read);
    if (std::ranges::all_of(reads_, [](const Read& r) { return r.abandoned; })) closeSocket();
    return;
  }
  read->abandoned = true;
  if (static_cast<std::size_t>(std::ranges::count_if(reads_, &Read::abandoned)) > kMaxAbandoned) {
    failAll(Kind::kBroken, "the connection was given up: the server stopped answering");
  }
}

bool MemcachedClient::foundClosedWhileIdle() const {
  char byte = 0;
  const ssize_t got = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  // 0: the server closed it. More: the server spoke unasked, and what it said would be taken for
  // the start of the next answer.
  return true;
}

void MemcachedClient::failAll(MemcachedFault kind, const std::string& text) {
  std::deque<Read> failed = std::exchange(reads_, {});
  for (Read& read : failed) complete(read, failure(kind, text));
  closeSocket();
}

// The read's caller hears of it from the loop, so that no caller's code runs inside the client's.
void MemcachedClient::complete(Read& read, Answer answer) {
  loop_.cancel(read.deadline);
  if (read.abandoned) return;
  loop_.defer([done = std::move(read.done), answer = std::move(answer)]() mutable {
    done(std::move(answer));
  });
  read.done = nullptr;
}

void MemcachedClient::closeSocket() {
  if (socket_.valid()) loop_.unwatch(socket_.get());
  socket_.reset();
  closeAttempts();
  loop_.cancel(connectTimer_);
  loop_.cancel(lookupTimer_);
  state_ = State::kClosed;
  outgoing_.clear();
  wipe(received_);
  written_ = 0;
  keptAndUntouched_ = false;
  // Reads still waiting now are those failed by their deadline: their answers cannot come.
  std::erase_if(reads_, [](const Read& read) { return read.abandoned; });
}

}  // namespace notifier
