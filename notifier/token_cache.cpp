#include "notifier/token_cache.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "notifier/json_members.h"
#include "notifier/memcached_reader.h"

namespace notifier {
namespace {

// Document order matters when one name appears twice: the later member wins.
using Json = nlohmann::ordered_json;

// Reads one string-or-null member into `target`. Null leaves it as it was.
std::expected<void, std::string> readStringMember(const Json& value, std::string_view name,
                                                  std::string& target) {
  if (value.is_null()) return {};
  if (!value.is_string()) {
    return std::unexpected("token cache entry: \"" + std::string(name) + "\" is not a string");
  }
  target = value.get<std::string>();
  return {};
}

}  // namespace

std::expected<std::string, std::string> parseTokenEntry(std::string_view entry) {
  if (startsWithByteOrderMark(entry)) {
    return std::unexpected(
        std::string("token cache entry is not JSON: it starts with a byte-order mark"));
  }
  Json document;
  try {
    document = Json::parse(entry);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected("token cache entry is not JSON: " + describeJsonError(error));
  }
  if (!document.is_null() && !document.is_object()) {
    return std::unexpected(std::string("token cache entry is not a JSON object"));
  }

  std::string value;
  std::string errmsg;
  if (document.is_object()) {
    for (const auto& [key, member] : document.items()) {
      std::expected<void, std::string> read;
      if (namesMember(key, "value")) {
        read = readStringMember(member, "value", value);
      } else if (namesMember(key, "errmsg")) {
        read = readStringMember(member, "errmsg", errmsg);
      }
      if (!read) return std::unexpected(read.error());
    }
  }

  // The writing process reports its own trouble here; a token beside it is not to be trusted.
  if (!errmsg.empty()) return std::unexpected(errmsg);
  if (value.empty()) return std::unexpected(std::string("token is empty"));
  return value;
}

namespace {

using Clock = std::chrono::steady_clock;

// The child's reply starts with this header, then `length` bytes of text: the entry, or the
// failure text. Both ends are the same program on the same machine: host byte order.
struct ReplyHeader {
  std::uint8_t kind;       // ReadOutcome::Kind
  std::uint8_t connected;  // the child's connection to the server is open for the next read
  std::uint8_t suspect;    // the child ends after this reply
  std::uint8_t unused;
  std::uint32_t length;
};

constexpr char kReadRequest = 'r';
// Failure texts come from the memcached client and are short; this only bounds the channel.
constexpr std::size_t kFailureTextLimit = 4096;

bool sendAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The child keeps nothing of the parent's but the channel: not the operator's standard streams,
// nor the parent's connections, which must end when the parent closes them.
void detachFromParent(int& channel) {
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull >= 0) {
    for (int stream = 0; stream <= 2; ++stream) dup2(devNull, stream);
  }
  constexpr int kChannel = 3;
  if (channel != kChannel) {
    dup2(channel, kChannel);
    channel = kChannel;
  }
  close_range(kChannel + 1, ~0U, 0);
}

// The child's whole life: one read per request, until the parent closes the channel or an
// answer leaves the reader suspect. Never returns, and ends with _exit so that nothing of the
// parent's (buffered output, destructors, exit handlers) runs twice.
[[noreturn]] void serveReads(int channel, const HostAndPort& server, const std::string& key) {
  detachFromParent(channel);
  MemcachedReader reader(server, key, kTokenCacheConnectTimeout, kTokenCacheAnswerTimeout,
                         kTokenCacheEntryLimit);
  for (;;) {
    char request = 0;
    ssize_t got = 0;
    do {
      got = recv(channel, &request, 1, 0);
    } while (got < 0 && errno == EINTR);
    if (got != 1 || request != kReadRequest) _exit(0);

    ReadOutcome outcome = reader.read();
    if (outcome.kind == ReadOutcome::Kind::kFailure && outcome.text.size() > kFailureTextLimit) {
      outcome.text.resize(kFailureTextLimit);
    }
    const ReplyHeader header{static_cast<std::uint8_t>(outcome.kind),
                             static_cast<std::uint8_t>(reader.connected()),
                             static_cast<std::uint8_t>(outcome.suspect), 0,
                             static_cast<std::uint32_t>(outcome.text.size())};
    if (!sendAll(channel, &header, sizeof(header)) ||
        !sendAll(channel, outcome.text.data(), outcome.text.size()) || outcome.suspect) {
      _exit(0);
    }
  }
}

std::string describeEnd(int status) {
  if (WIFSIGNALED(status)) {
    return "the memcached client ended abnormally (signal " + std::to_string(WTERMSIG(status)) +
           ")";
  }
  if (WIFEXITED(status)) {
    return "the memcached client ended abnormally (exit status " +
           std::to_string(WEXITSTATUS(status)) + ")";
  }
  return "the memcached client ended abnormally";
}

}  // namespace

struct TokenCache::Reply {
  ReplyHeader header{};
  std::string text;
};

TokenCache::TokenCache(HostAndPort server, std::string key)
    : server_(std::move(server)), key_(std::move(key)) {}

TokenCache::~TokenCache() {
  stopChild(false);
}

bool TokenCache::startChild(std::string& failure) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    failure = std::strerror(errno);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    failure = std::strerror(errno);
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  if (pid == 0) {
    close(ends[0]);
    serveReads(ends[1], server_, key_);
  }
  close(ends[1]);
  child_ = pid;
  channel_ = ends[0];
  childConnected_ = false;
  return true;
}

void TokenCache::stopChild(bool kill) {
  if (channel_ >= 0) close(channel_);
  channel_ = -1;
  childConnected_ = false;
  if (child_ < 0) return;
  if (kill) ::kill(child_, SIGKILL);
  // Without a kill the child is waiting for a request, reads the end of the channel and exits,
  // or exits by itself after a suspect answer.
  int status = 0;
  while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
}

std::expected<TokenCache::Reply, std::string> TokenCache::awaitReply(Clock::time_point deadline) {
  Reply reply;
  std::size_t received = 0;
  std::size_t expected = sizeof(ReplyHeader);
  bool headerDone = false;
  for (;;) {
    if (received == expected) {
      if (headerDone) return reply;
      std::memcpy(&reply.header, reply.text.data(), sizeof(ReplyHeader));
      if (reply.header.kind > static_cast<std::uint8_t>(ReadOutcome::Kind::kFailure) ||
          reply.header.length > kTokenCacheEntryLimit + kFailureTextLimit) {
        return std::unexpected(std::string("the memcached client answered outside its protocol"));
      }
      headerDone = true;
      received = 0;
      expected = reply.header.length;
      reply.text.clear();
      continue;
    }
    if (reply.text.size() < expected) reply.text.resize(expected);

    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return std::unexpected(
          "A TIMEOUT OCCURRED (no whole answer within " +
          std::to_string(childConnected_
                             ? kTokenCacheAnswerTimeout.count()
                             : (kTokenCacheConnectTimeout + kTokenCacheAnswerTimeout).count()) +
          " ms)");
    }
    pollfd entry{channel_, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    if (ready <= 0) continue;
    const ssize_t got = recv(channel_, reply.text.data() + received, expected - received, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The child is gone: a crash in the memcached client, most likely.
      int status = 0;
      while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
      }
      child_ = -1;
      return std::unexpected(describeEnd(status));
    }
    received += static_cast<std::size_t>(got);
  }
}

std::expected<std::string, std::string> TokenCache::fetch() {
  const std::string where = "token cache " + server_.authority() + ": ";
  if (child_ < 0) {
    std::string failure;
    if (!startChild(failure)) {
      return std::unexpected(where + "the memcached client could not be started: " + failure);
    }
  }
  // A read on a connection still to be made has the time to connect as well.
  const Clock::time_point deadline =
      Clock::now() + kTokenCacheAnswerTimeout +
      (childConnected_ ? std::chrono::milliseconds{0} : kTokenCacheConnectTimeout);
  std::expected<Reply, std::string> reply =
      sendAll(channel_, &kReadRequest, 1)
          ? awaitReply(deadline)
          : std::unexpected(std::string("the memcached client ended abnormally"));
  if (!reply) {
    stopChild(true);
    return std::unexpected(where + reply.error());
  }
  childConnected_ = reply->header.connected != 0;
  if (reply->header.suspect != 0) stopChild(false);
  switch (static_cast<ReadOutcome::Kind>(reply->header.kind)) {
    case ReadOutcome::Kind::kEntry:
      return std::move(reply->text);
    case ReadOutcome::Kind::kNoEntry:
      return std::unexpected(where + "no entry under the key " + key_);
    case ReadOutcome::Kind::kFailure:
      break;
  }
  return std::unexpected(where + reply->text);
}

}  // namespace notifier
