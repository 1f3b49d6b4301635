#include "notifier/memcached_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <libmemcached/memcached.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

MemcachedReader::~MemcachedReader() {
  forgetConnection();
  for (const int end : feed_) {
    if (end >= 0) close(end);
  }
}

bool MemcachedReader::resetServer() {
  forgetConnection();
  memcached_servers_reset(memc_.get());
  return memcached_server_add(memc_.get(), server_.host.c_str(), server_.port) == MEMCACHED_SUCCESS;
}

int MemcachedReader::connection() {
  const std::uint16_t local = localPort(memc_.get());
  if (local == 0) return -1;
  // The client replaces its socket only after a failure, and every failure resets the server.
  if (socket_ >= 0 && local == socketPort_) return socket_;
  forgetConnection();
  // The client keeps its socket to itself: it is the process's one connection from that local
  // port to the server's port.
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
      break;
    }
  }
  closedir(directory);
  if (socket_ < 0) return -1;
  // A second descriptor of the connection, to put it back after each answer.
  socketCopy_ = fcntl(socket_, F_DUPFD_CLOEXEC, 0);
  if (socketCopy_ < 0) {
    socket_ = -1;
    return -1;
  }
  socketPort_ = local;
  return socket_;
}

void MemcachedReader::forgetConnection() {
  if (socketCopy_ >= 0) close(socketCopy_);
  socketCopy_ = -1;
  socket_ = -1;
  socketPort_ = 0;
}

std::expected<bool, std::string> MemcachedReader::receiveAnswer(int socket,
                                                                Clock::time_point deadline) {
  received_.clear();
  // The check bounds the whole: it refuses a line or a value longer than the limits allow.
  char chunk[16 * 1024];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return std::unexpected("A TIMEOUT OCCURRED (no whole answer within " +
                             std::to_string(answerTimeout_.count()) + " ms)");
    }
    pollfd entry{socket, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = recv(socket, chunk, sizeof(chunk), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (got == 0) {
      return std::unexpected(
          std::string("the server closed the connection before the end of its answer"));
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::unexpected(std::string("CONNECTION FAILURE (") + std::strerror(errno) + ")");
    }
    received_.append(chunk, static_cast<std::size_t>(got));
    const AnswerCheck check = checkGetsAnswer(received_, key_, entryLimit_);
    if (check.verdict == AnswerCheck::Verdict::kMalformed) return std::unexpected(check.fault);
    if (check.verdict == AnswerCheck::Verdict::kComplete) {
      answerLength_ = check.length;
      return received_.size() > check.length;
    }
  }
}

ReadOutcome MemcachedReader::letClientRead(int socket) {
  if (feed_[0] < 0) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, feed_) != 0) {
      feed_[0] = feed_[1] = -1;
      return failure(std::string("no local socket for the answer (") + std::strerror(errno) + ")");
    }
    // The client reads without blocking and waits by polling, as on its own socket.
    if (fcntl(feed_[0], F_SETFL, O_NONBLOCK) != 0) {
      for (int& end : feed_) close(std::exchange(end, -1));
      return failure(std::string("no local socket for the answer (") + std::strerror(errno) + ")");
    }
  }
  // Whatever the client leaves unread goes, so that the next answer is alone in the pair.
  const auto drainFeed = [this] {
    char drain[4096];
    while (recv(feed_[0], drain, sizeof(drain), MSG_DONTWAIT) > 0) {
    }
  };
  const std::string_view answer(received_.data(), answerLength_);
  // The pair's buffer takes far more than the longest answer.
  if (send(feed_[1], answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
          static_cast<ssize_t>(answer.size()) ||
      dup2(feed_[0], socket) < 0) {
    drainFeed();
    return failure(std::string("the answer could not be handed to the memcached client"));
  }

  memcached_st* memc = memc_.get();
  memcached_result_st result;
  ReadOutcome outcome;
  if (memcached_result_create(memc, &result) == nullptr) {
    outcome = failure("no memory for the answer");
  } else {
    std::optional<std::string> entry;
    memcached_return_t rc = MEMCACHED_SUCCESS;
    while (memcached_fetch_result(memc, &result, &rc) != nullptr) {
      if (!entry) entry.emplace(memcached_result_value(&result), memcached_result_length(&result));
    }
    memcached_result_free(&result);
    if (rc == MEMCACHED_NOTFOUND) {
      // The client reports an answer it cannot make sense of as "not found" too; its last error
      // tells the two apart.
      const memcached_return_t last = memcached_last_error(memc);
      if (last != MEMCACHED_SUCCESS && last != MEMCACHED_NOTFOUND) rc = last;
    }
    if (rc != MEMCACHED_END && rc != MEMCACHED_NOTFOUND) {
      outcome = failure(describeFailure(memc, rc));
    } else if (!entry) {
      outcome = {ReadOutcome::Kind::kNoEntry, {}};
    } else {
      outcome = {ReadOutcome::Kind::kEntry, std::move(*entry)};
    }
  }

  // The connection goes back where the client keeps it. After an error line the client has
  // dropped it, closing the socket, and may have left part of the answer unread.
  if (outcome.kind != ReadOutcome::Kind::kFailure || fcntl(socket, F_GETFD) != -1) {
    dup2(socketCopy_, socket);
  }
  if (outcome.kind == ReadOutcome::Kind::kFailure) drainFeed();
  return outcome;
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
  } else if (const auto moreCame = receiveAnswer(socket, deadline); !moreCame) {
    outcome = failure(moreCame.error());
  } else {
    outcome = letClientRead(socket);
    // A server that sent more than it was asked for is not trusted with the next read.
    keepConnection = outcome.kind != ReadOutcome::Kind::kFailure && !*moreCame;
  }
  if (!keepConnection && !resetServer()) outcome.text += "; the server could not be set again";
  return outcome;
}

}  // namespace notifier
