#include "notifier/token_cache/memcached_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "notifier/net/tcp_connect.h"
#include "notifier/token_cache/memcached_answer.h"

namespace notifier {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = MemcachedFault;

// Enough for a token entry in one receive; a longer answer takes more rounds.
constexpr std::size_t kReceiveChunk = 16 * 1024;

}  // namespace

MemcachedConnection::MemcachedConnection(HostAndPort server, MemcachedLimits limits)
    : addresses_(std::move(server)), limits_(limits) {}

std::expected<void, std::string> MemcachedConnection::lookUpServer(std::chrono::milliseconds limit,
                                                                   const StopRequest& stop) {
  const auto found = addresses_.get(Clock::now() + limit, stop);
  if (!found) return std::unexpected(found.error());
  return {};
}

std::expected<void, MemcachedFailure> MemcachedConnection::connect() {
  socket_.reset();
  const Clock::time_point deadline = Clock::now() + limits_.connectTimeout;
  const std::expected<std::vector<SocketAddress>, std::string> addresses = addresses_.get(deadline);
  if (!addresses) return failure(Kind::kUnreachable, addresses.error());
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  std::expected<UniqueFd, std::string> connected =
      connectToAny(*addresses, std::max(left, std::chrono::milliseconds::zero()));
  if (!connected) {
    addresses_.markFailed();
    return failure(Kind::kUnreachable, std::move(connected.error()));
  }
  socket_ = std::move(*connected);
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
    if (Clock::now() >= deadline) return std::unexpected(ETIMEDOUT);
    pollfd writable{socket_.get(), POLLOUT, 0};
    if (::poll(&writable, 1, pollTimeoutUntil(deadline)) < 0 && errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  return {};
}

std::expected<std::optional<std::string>, MemcachedFailure> MemcachedConnection::readAnswer(
    std::string_view key, Clock::time_point deadline) {
  received_.clear();
  for (;;) {
    pollfd readable{socket_.get(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, pollTimeoutUntil(deadline));
    if (ready < 0 && errno != EINTR) {
      return failure(Kind::kBroken,
                     std::string("cannot wait for the answer: ") + std::strerror(errno));
    }
    if (ready <= 0) {
      if (Clock::now() >= deadline) {
        return failure(
            Kind::kNoAnswerInTime,
            "no whole answer within " + std::to_string(limits_.answerTimeout.count()) + " ms");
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
      return failure(Kind::kBroken,
                     "the server closed the connection before the end of its answer");
    }
    if (got < 0) {
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
      return failure(Kind::kBroken,
                     std::string("the connection failed before the end of the answer: ") +
                         std::strerror(error));
    }

    // The check refuses an answer as soon as it is longer than any of its form can be, so
    // received_ stays bounded.
    const AnswerCheck check = checkGetsAnswer(received_, key, limits_.entryLimit);
    if (check.verdict == AnswerCheck::Verdict::kIncomplete) continue;
    if (check.verdict == AnswerCheck::Verdict::kMalformed) {
      return failure(Kind::kOutsideProtocol, check.fault);
    }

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
    return failure(Kind::kServerError,
                   "the server answered " + received_.substr(0, check.length - 2));
  }
}

std::expected<std::optional<std::string>, MemcachedFailure> MemcachedConnection::gets(
    std::string_view key) {
  request_.assign("gets ").append(key).append("\r\n");

  bool fresh = false;
  if (socket_.valid() && foundClosedWhileIdle()) socket_.reset();
  if (!socket_.valid()) {
    if (auto connected = connect(); !connected) return std::unexpected(connected.error());
    fresh = true;
  }
  Clock::time_point deadline = Clock::now() + limits_.answerTimeout;
  std::expected<void, int> written = writeRequest(request_, deadline);
  // The server may have closed the kept connection just as the request went out; nothing of an
  // answer can have come, so a new connection costs the caller nothing.
  if (!written && !fresh && (written.error() == EPIPE || written.error() == ECONNRESET)) {
    if (auto connected = connect(); !connected) return std::unexpected(connected.error());
    deadline = Clock::now() + limits_.answerTimeout;
    written = writeRequest(request_, deadline);
  }
  if (!written) {
    socket_.reset();
    if (written.error() == ETIMEDOUT) {
      return failure(
          Kind::kNoAnswerInTime,
          "the request not sent within " + std::to_string(limits_.answerTimeout.count()) + " ms");
    }
    return failure(Kind::kBroken,
                   std::string("cannot send the request: ") + std::strerror(written.error()));
  }

  std::expected<std::optional<std::string>, MemcachedFailure> answer = readAnswer(key, deadline);
  if (!answer) socket_.reset();
  return answer;
}

}  // namespace notifier
