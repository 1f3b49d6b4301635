#include "notifier/memcached_connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "notifier/memcached_answer.h"

namespace notifier {
namespace {

using Clock = std::chrono::steady_clock;

// Enough for a token entry in one receive; a longer answer takes more rounds.
constexpr std::size_t kReceiveChunk = 16 * 1024;
// A name gives one or two addresses in practice; more are not worth a socket each.
constexpr std::size_t kMaxAddresses = 8;

std::string systemReason(int error) {
  return std::strerror(error);
}

// Milliseconds left until `deadline`, rounded up, so that poll never wakes just before it.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

struct AddressListDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

MemcachedConnection::MemcachedConnection(HostAndPort server, MemcachedLimits limits)
    : server_(std::move(server)), limits_(limits) {}

std::expected<void, std::string> MemcachedConnection::connect() {
  socket_.reset();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(server_.port);
  if (const int rc = getaddrinfo(server_.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected("cannot look up " + server_.host + ": " +
                           (rc == EAI_SYSTEM ? systemReason(errno) : gai_strerror(rc)));
  }
  const std::unique_ptr<addrinfo, AddressListDeleter> addresses(found);

  // Every address is tried at once, so that one that drops the attempt silently does not use up
  // the time the others need.
  const Clock::time_point deadline = Clock::now() + limits_.connectTimeout;
  std::vector<UniqueFd> attempts;  // connecting
  int lastError = ECONNREFUSED;
  for (const addrinfo* address = addresses.get();
       address != nullptr && attempts.size() < kMaxAddresses; address = address->ai_next) {
    UniqueFd fd(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         address->ai_protocol));
    if (!fd.valid()) {
      lastError = errno;
      continue;
    }
    if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) == 0) {
      socket_ = std::move(fd);
      break;
    }
    if (errno != EINPROGRESS) {
      lastError = errno;
      continue;
    }
    attempts.push_back(std::move(fd));
  }

  while (!socket_.valid() && !attempts.empty()) {
    std::vector<pollfd> waiting;
    for (const UniqueFd& attempt : attempts) waiting.push_back({attempt.get(), POLLOUT, 0});
    const int ready = ::poll(waiting.data(), waiting.size(), millisecondsUntil(deadline));
    if (ready < 0 && errno != EINTR)
      return std::unexpected("cannot connect: " + systemReason(errno));
    if (ready == 0 && Clock::now() >= deadline) {
      return std::unexpected("cannot connect: no connection within " +
                             std::to_string(limits_.connectTimeout.count()) + " ms");
    }
    // Walked backwards so that erasing keeps the two lists in step.
    for (std::size_t i = waiting.size(); i-- > 0;) {
      if (waiting[i].revents == 0) continue;
      int error = 0;
      socklen_t length = sizeof(error);
      if (::getsockopt(waiting[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) {
        socket_ = std::move(attempts[i]);
        break;
      }
      lastError = error;
      attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (!socket_.valid()) return std::unexpected("cannot connect: " + systemReason(lastError));

  // One small request, then a wait for its answer: nothing to gain from holding it back.
  const int on = 1;
  ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return {};
}

bool MemcachedConnection::foundClosedWhileIdle() const {
  char byte = 0;
  const ssize_t got = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  // 0: the server closed it. More: the server spoke unasked, and what it said would be taken for
  // the start of the next answer.
  return true;
}

std::expected<void, int> MemcachedConnection::writeRequest(std::string_view request,
                                                           Clock::time_point deadline) {
  while (!request.empty()) {
    const ssize_t sent =
        ::send(socket_.get(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      request.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno);
    pollfd writable{socket_.get(), POLLOUT, 0};
    if (::poll(&writable, 1, millisecondsUntil(deadline)) == 0 && Clock::now() >= deadline) {
      return std::unexpected(ETIMEDOUT);
    }
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> MemcachedConnection::readAnswer(
    std::string_view key, Clock::time_point deadline) {
  received_.clear();
  for (;;) {
    pollfd readable{socket_.get(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno != EINTR) {
      return std::unexpected("cannot wait for the answer: " + systemReason(errno));
    }
    if (ready <= 0) {
      if (Clock::now() >= deadline) {
        return std::unexpected("no whole answer within " +
                               std::to_string(limits_.answerTimeout.count()) + " ms");
      }
      continue;
    }

    ssize_t got = 0;
    int error = 0;
    const std::size_t before = received_.size();
    received_.resize_and_overwrite(before + kReceiveChunk, [&](char* data, std::size_t) {
      got = ::recv(socket_.get(), data + before, kReceiveChunk, MSG_DONTWAIT);
      error = errno;
      return before + static_cast<std::size_t>(got > 0 ? got : 0);
    });
    if (got == 0) {
      return std::unexpected(
          std::string("the server closed the connection before the end of its answer"));
    }
    if (got < 0) {
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
      return std::unexpected("the connection failed before the end of the answer: " +
                             systemReason(error));
    }

    // The check refuses an answer as soon as it is longer than any of its form can be, so
    // received_ stays bounded.
    const AnswerCheck check = checkGetsAnswer(received_, key, limits_.entryLimit);
    if (check.verdict == AnswerCheck::Verdict::kIncomplete) continue;
    if (check.verdict == AnswerCheck::Verdict::kMalformed) return std::unexpected(check.fault);

    // A server that sent more than it was asked for is not trusted with the next request.
    if (received_.size() > check.length) socket_.reset();
    switch (check.says) {
      case AnswerCheck::Says::kValue:
        return received_.substr(check.valueOffset, check.valueLength);
      case AnswerCheck::Says::kNoEntry:
        return std::nullopt;
      case AnswerCheck::Says::kError:
        break;
    }
    // The line is printable ASCII by the check; without its CR LF.
    return std::unexpected("the server answered " + received_.substr(0, check.length - 2));
  }
}

std::expected<std::optional<std::string>, std::string> MemcachedConnection::gets(
    std::string_view key) {
  std::string request;
  request.reserve(key.size() + 7);
  request.append("gets ").append(key).append("\r\n");

  bool fresh = false;
  if (socket_.valid() && foundClosedWhileIdle()) socket_.reset();
  if (!socket_.valid()) {
    if (auto connected = connect(); !connected) return std::unexpected(connected.error());
    fresh = true;
  }
  Clock::time_point deadline = Clock::now() + limits_.answerTimeout;
  std::expected<void, int> written = writeRequest(request, deadline);
  // The server may have closed the kept connection just as the request went out; nothing of an
  // answer can have come, so a new connection costs the caller nothing.
  if (!written && !fresh && (written.error() == EPIPE || written.error() == ECONNRESET)) {
    if (auto connected = connect(); !connected) return std::unexpected(connected.error());
    deadline = Clock::now() + limits_.answerTimeout;
    written = writeRequest(request, deadline);
  }
  if (!written) {
    socket_.reset();
    return std::unexpected("cannot send the request: " + systemReason(written.error()));
  }

  std::expected<std::optional<std::string>, std::string> answer = readAnswer(key, deadline);
  if (!answer) socket_.reset();
  return answer;
}

}  // namespace notifier
