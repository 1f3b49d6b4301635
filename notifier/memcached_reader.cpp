#include "notifier/memcached_reader.h"

#include <dirent.h>
#include <libmemcached/memcached.h>
#include <linux/tcp.h>  // struct tcp_info with tcpi_bytes_received
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "notifier/memcached_answer.h"

namespace notifier {
namespace {

using Clock = std::chrono::steady_clock;

ReadOutcome failure(std::string text) {
  return {ReadOutcome::Kind::kFailure, std::move(text)};
}

// The client's text for `rc`, with the system's error text when there is one.
std::string describeFailure(memcached_st* memc, memcached_return_t rc) {
  std::string reason = memcached_strerror(memc, rc);
  if (const int error = memcached_last_error_errno(memc); error != 0) {
    reason += " (" + std::string(std::strerror(error)) + ")";
  }
  return reason;
}

std::uint16_t portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

std::uint16_t localPortOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? portOf(address) : 0;
}

// Whether `fd` is a TCP connection from local port `local` to port `peer`.
bool isConnection(int fd, std::uint16_t local, std::uint16_t peer) {
  int type = 0;
  socklen_t typeLength = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
    return false;
  }
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      portOf(address) != local) {
    return false;
  }
  length = sizeof(address);
  return getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         portOf(address) == peer;
}

// All bytes the connection has received so far, taken off the socket or not.
std::optional<std::uint64_t> bytesReceived(int fd) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received;
}

std::uint16_t localPort(memcached_st* memc) {
  const memcached_instance_st* instance = memcached_server_instance_by_position(memc, 0);
  // Only an open socket has a local port.
  return instance == nullptr ? 0 : memcached_server_srcport(instance);
}

}  // namespace

void MemcachedReader::MemcachedDeleter::operator()(memcached_st* memc) const {
  memcached_free(memc);
}

MemcachedReader::MemcachedReader(const HostAndPort& server, std::string key,
                                 std::chrono::milliseconds connectTimeout,
                                 std::chrono::milliseconds answerTimeout, std::size_t entryLimit)
    : server_(server),
      key_(std::move(key)),
      answerTimeout_(answerTimeout),
      entryLimit_(entryLimit),
      peeked_(kAnswerLineLimit + entryLimit + 16),
      memc_(memcached_create(nullptr)) {
  if (!memc_) return;
  // "gets" rather than "get": the retrieval the writing side's tools expect to see.
  memcached_behavior_set(memc_.get(), MEMCACHED_BEHAVIOR_SUPPORT_CAS, 1);
  memcached_behavior_set(memc_.get(), MEMCACHED_BEHAVIOR_CONNECT_TIMEOUT,
                         static_cast<std::uint64_t>(connectTimeout.count()));
  // Bounds each wait while the request goes out; the answer is awaited here, not by the client.
  memcached_behavior_set(memc_.get(), MEMCACHED_BEHAVIOR_POLL_TIMEOUT,
                         static_cast<std::uint64_t>(answerTimeout.count()));
  resetServer();
}

MemcachedReader::~MemcachedReader() = default;

bool MemcachedReader::resetServer() {
  socket_ = -1;
  receivedAtEnd_.reset();
  memcached_servers_reset(memc_.get());
  return memcached_server_add(memc_.get(), server_.host.c_str(), server_.port) == MEMCACHED_SUCCESS;
}

int MemcachedReader::connection() {
  const std::uint16_t local = localPort(memc_.get());
  if (local == 0) return -1;
  if (socket_ >= 0 && local == socketPort_ && localPortOf(socket_) == local) return socket_;
  // The client keeps its socket to itself: it is the process's one connection from that local
  // port to the server's port.
  socket_ = -1;
  receivedAtEnd_.reset();
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  const int own = dirfd(directory);
  while (const dirent* entry = readdir(directory)) {
    const std::string_view name = entry->d_name;
    int fd = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (error != std::errc() || end != name.data() + name.size() || fd == own) continue;
    if (isConnection(fd, local, server_.port)) {
      socket_ = fd;
      socketPort_ = local;
      // A connection found here is new: it has not received anything before this read.
      receivedAtEnd_ = 0;
      break;
    }
  }
  closedir(directory);
  return socket_;
}

std::expected<std::size_t, std::string> MemcachedReader::awaitAnswer(int socket,
                                                                     Clock::time_point deadline) {
  int lowWater = 1;
  const auto finish = [&](auto result) -> std::expected<std::size_t, std::string> {
    if (lowWater != 1) {
      lowWater = 1;
      setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof(lowWater));
    }
    return result;
  };
  // The answer has hardly had time to come: wait for it before looking.
  bool closed = false;
  bool look = false;
  for (;;) {
    if (look) {
      const ssize_t got =
          recv(socket, peeked_.data(), peeked_.size(), MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL);
      if (got > 0) {
        const AnswerCheck check = checkGetsAnswer(
            std::string_view(peeked_.data(), static_cast<std::size_t>(got)), key_, entryLimit_);
        if (check.verdict == AnswerCheck::Verdict::kComplete) return finish(check.length);
        if (check.verdict == AnswerCheck::Verdict::kMalformed) {
          return finish(std::unexpected(check.fault));
        }
        // Wake only when more than these bytes are there.
        if (got + 1 != lowWater) {
          lowWater = static_cast<int>(got) + 1;
          setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof(lowWater));
        }
      } else if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return finish(
            std::unexpected(std::string("CONNECTION FAILURE (") + std::strerror(errno) + ")"));
      }
      if (got == 0 || closed) {
        return finish(std::unexpected(
            std::string("the server closed the connection before the end of its answer")));
      }
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return finish(std::unexpected("A TIMEOUT OCCURRED (no whole answer within " +
                                    std::to_string(answerTimeout_.count()) + " ms)"));
    }
    pollfd entry{socket, POLLIN | POLLRDHUP, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    look = ready > 0;
    closed = ready > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
}

ReadOutcome MemcachedReader::fetch() {
  memcached_st* memc = memc_.get();
  memcached_result_st result;
  if (memcached_result_create(memc, &result) == nullptr) return failure("no memory for the answer");
  const std::unique_ptr<memcached_result_st, decltype(&memcached_result_free)> freeResult(
      &result, &memcached_result_free);

  // The answer is all there and of the right form: one value at most, under the key.
  std::optional<std::string> entry;
  memcached_return_t rc = MEMCACHED_SUCCESS;
  while (memcached_fetch_result(memc, &result, &rc) != nullptr) {
    if (!entry) entry.emplace(memcached_result_value(&result), memcached_result_length(&result));
  }
  if (rc == MEMCACHED_NOTFOUND) {
    // The client reports an answer it cannot make sense of as "not found" too; its last error
    // tells the two apart.
    const memcached_return_t last = memcached_last_error(memc);
    if (last != MEMCACHED_SUCCESS && last != MEMCACHED_NOTFOUND) rc = last;
  }
  if (rc != MEMCACHED_END && rc != MEMCACHED_NOTFOUND) return failure(describeFailure(memc, rc));
  if (!entry) return {ReadOutcome::Kind::kNoEntry, {}};
  return {ReadOutcome::Kind::kEntry, std::move(*entry)};
}

ReadOutcome MemcachedReader::read() {
  if (!memc_) return failure("the memcached client could not be made");

  const char* const keys[] = {key_.c_str()};
  const std::size_t keyLengths[] = {key_.size()};
  const memcached_return_t rc = memcached_mget(memc_.get(), keys, keyLengths, 1);
  // The request is out; the answer's time starts.
  const Clock::time_point deadline = Clock::now() + answerTimeout_;
  ReadOutcome outcome;
  bool keepConnection = false;
  if (!memcached_success(rc)) {
    outcome = failure(describeFailure(memc_.get(), rc));
  } else if (const int socket = connection(); socket < 0) {
    outcome = failure("the connection to the server was not found");
  } else if (const auto length = awaitAnswer(socket, deadline); !length) {
    outcome = failure(length.error());
  } else {
    outcome = fetch();
    // Bytes after the answer may already sit in the client's buffer, where the next read would
    // take them for the start of its answer: only a connection that has received exactly the
    // answers is kept.
    const std::optional<std::uint64_t> received = bytesReceived(socket);
    keepConnection = outcome.kind != ReadOutcome::Kind::kFailure && received && receivedAtEnd_ &&
                     *received == *receivedAtEnd_ + *length;
    receivedAtEnd_ = received;
  }
  if (!keepConnection && !resetServer()) outcome.text += "; the server could not be set again";
  return outcome;
}

}  // namespace notifier
