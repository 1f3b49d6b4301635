// A token cache far away: a TCP relay in front of memcached that hands the client every chunk the
// server sends DELAY_MS after it arrived, in order on each connection, while the client's bytes go
// to the server at once. A token read through it costs DELAY_MS more than one made directly, as
// one to a cache in another building would, without slowing the cache itself.
//
//   delay_proxy LISTEN_PORT UPSTREAM_HOST UPSTREAM_PORT DELAY_MS
//
// Listens on 127.0.0.1:LISTEN_PORT; each client connection gets a connection of its own to the
// upstream, so the upstream's connection count is the clients'. One thread and one epoll set, a
// timerfd for the next chunk due: the relay is measured beside the programs under test and should
// take as little of the machine's two cores as it can. Runs until it is killed; prints nothing
// unless it cannot start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

namespace {

// One chunk read from the upstream, due at the client at `due`; `end` marks the upstream's end of
// stream, which reaches the client after the bytes before it.
struct Chunk {
  std::uint64_t connection;
  timespec due;
  std::string bytes;
  bool end;
};

struct Connection {
  int client = -1;
  int upstream = -1;
  bool connecting = true;
  bool upstream_ended = false;
  bool close_when_flushed = false;
  std::string to_upstream;  // the client's bytes the upstream did not take yet
  std::string to_client;    // bytes due at the client that it did not take yet
};

// The epoll data of a descriptor: the connection's number and which side it is.
constexpr std::uint64_t kListener = 0;
constexpr std::uint64_t kTimer = 1;
constexpr std::uint64_t kFirstConnection = 2;

std::uint64_t tag(std::uint64_t connection, bool upstream) {
  return connection << 1 | upstream;
}

int epoll_fd = -1;
int timer_fd = -1;
long delay_ns = 0;
sockaddr_in upstream_address{};
std::unordered_map<std::uint64_t, Connection> connections;
// With one delay for every chunk, the order chunks are read in is the order they fall due.
std::deque<Chunk> queue;
bool timer_armed = false;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "delay_proxy: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

bool not_after(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

void arm_timer() {
  if (queue.empty()) {
    timer_armed = false;
    return;
  }
  itimerspec when{};
  when.it_value = queue.front().due;
  // A zero time would disarm the timer; a chunk due at once is due at the first nanosecond.
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  if (timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &when, nullptr) != 0) fail("timerfd_settime");
  timer_armed = true;
}

void watch(int fd, std::uint64_t data, std::uint32_t events, int op) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = data;
  if (epoll_ctl(epoll_fd, op, fd, &event) != 0) fail("epoll_ctl");
}

void update_client(std::uint64_t id, Connection& c) {
  watch(c.client, tag(id, false), EPOLLIN | (c.to_client.empty() ? 0u : EPOLLOUT), EPOLL_CTL_MOD);
}

void update_upstream(std::uint64_t id, Connection& c) {
  if (c.upstream_ended) return;  // no longer watched
  std::uint32_t events = EPOLLIN;
  if (c.connecting || !c.to_upstream.empty()) events |= EPOLLOUT;
  watch(c.upstream, tag(id, true), events, EPOLL_CTL_MOD);
}

void close_connection(std::uint64_t id) {
  auto found = connections.find(id);
  if (found == connections.end()) return;
  // Closing a descriptor takes it out of the epoll set; chunks still queued for it are dropped
  // when they fall due.
  ::close(found->second.client);
  ::close(found->second.upstream);
  connections.erase(found);
}

// Writes what it can of `pending` to `fd`; false when the peer is gone.
bool flush(int fd, std::string& pending) {
  while (!pending.empty()) {
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    pending.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

void set_options(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void accept_clients(int listener) {
  static std::uint64_t next = kFirstConnection;
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      if (errno == ECONNABORTED) continue;
      fail("accept4");
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (upstream < 0) fail("socket");
    set_options(client);
    set_options(upstream);
    if (::connect(upstream, reinterpret_cast<const sockaddr*>(&upstream_address),
                  sizeof upstream_address) != 0 &&
        errno != EINPROGRESS) {
      ::close(client);
      ::close(upstream);
      continue;
    }
    const std::uint64_t id = next++;
    Connection& c = connections[id];
    c.client = client;
    c.upstream = upstream;
    watch(client, tag(id, false), EPOLLIN, EPOLL_CTL_ADD);
    watch(upstream, tag(id, true), EPOLLIN | EPOLLOUT, EPOLL_CTL_ADD);
  }
}

void from_client(std::uint64_t id, Connection& c) {
  char buffer[65536];
  const ssize_t n = ::recv(c.client, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {  // the client is gone: so is its connection to the upstream
    close_connection(id);
    return;
  }
  c.to_upstream.append(buffer, static_cast<std::size_t>(n));
  if (c.connecting) return;  // sent once the connection is made
  if (c.upstream_ended || !flush(c.upstream, c.to_upstream)) {
    close_connection(id);
    return;
  }
  if (!c.to_upstream.empty()) update_upstream(id, c);
}

void upstream_writable(std::uint64_t id, Connection& c) {
  if (c.connecting) {
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(c.upstream, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      close_connection(id);
      return;
    }
    c.connecting = false;
  }
  if (!flush(c.upstream, c.to_upstream)) {
    close_connection(id);
    return;
  }
  update_upstream(id, c);
}

void from_upstream(std::uint64_t id, Connection& c) {
  char buffer[65536];
  const ssize_t n = ::recv(c.upstream, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  timespec due = now();
  due.tv_nsec += delay_ns;
  due.tv_sec += due.tv_nsec / 1000000000;
  due.tv_nsec %= 1000000000;
  if (n <= 0) {
    // Watched no longer: a closed socket would be reported ready again and again. What the client
    // still sends it fails to take, which closes the connection.
    c.upstream_ended = true;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.upstream, nullptr) != 0) fail("epoll_ctl");
    queue.push_back({id, due, {}, true});
  } else {
    queue.push_back({id, due, std::string(buffer, static_cast<std::size_t>(n)), false});
  }
  if (!timer_armed) arm_timer();
}

void deliver_due() {
  std::uint64_t expirations = 0;
  if (::read(timer_fd, &expirations, sizeof expirations) < 0 && errno != EAGAIN) fail("read");
  const timespec at = now();
  while (!queue.empty() && not_after(queue.front().due, at)) {
    Chunk chunk = std::move(queue.front());
    queue.pop_front();
    auto found = connections.find(chunk.connection);
    if (found == connections.end()) continue;
    Connection& c = found->second;
    if (chunk.end) {
      c.close_when_flushed = true;
    } else {
      c.to_client += chunk.bytes;
    }
    if (!flush(c.client, c.to_client) || (c.close_when_flushed && c.to_client.empty())) {
      close_connection(chunk.connection);
      continue;
    }
    if (!c.to_client.empty()) update_client(chunk.connection, c);
  }
  arm_timer();
}

void client_writable(std::uint64_t id, Connection& c) {
  if (!flush(c.client, c.to_client) || (c.close_when_flushed && c.to_client.empty())) {
    close_connection(id);
    return;
  }
  update_client(id, c);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: delay_proxy LISTEN_PORT UPSTREAM_HOST UPSTREAM_PORT DELAY_MS\n");
    return 2;
  }
  delay_ns = static_cast<long>(std::atof(argv[4]) * 1e6);
  upstream_address.sin_family = AF_INET;
  upstream_address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
  if (inet_pton(AF_INET, argv[2], &upstream_address.sin_addr) != 1 || delay_ns < 0) {
    std::fprintf(stderr, "delay_proxy: bad upstream address or delay\n");
    return 2;
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) fail("socket");
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail("bind");
  }
  if (::listen(listener, 128) != 0) fail("listen");

  // The kernel may fire a timer up to the slack late (50 µs unless told): a chunk should reach the
  // client at its time, not when the kernel finds it convenient.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (epoll_fd < 0 || timer_fd < 0) fail("epoll_create1 or timerfd_create");
  watch(listener, kListener, EPOLLIN, EPOLL_CTL_ADD);
  watch(timer_fd, kTimer, EPOLLIN, EPOLL_CTL_ADD);

  epoll_event events[64];
  for (;;) {
    const int ready = epoll_wait(epoll_fd, events, 64, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("epoll_wait");
    }
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t data = events[i].data.u64;
      if (data == kListener) {
        accept_clients(listener);
        continue;
      }
      if (data == kTimer) {
        deliver_due();
        continue;
      }
      const std::uint64_t id = data >> 1;
      const bool upstream = (data & 1) != 0;
      const std::uint32_t what = events[i].events;
      // An earlier event of this round may have closed the connection.
      auto found = connections.find(id);
      if (found == connections.end()) continue;
      Connection& c = found->second;
      if (upstream) {
        if (what & (EPOLLOUT | EPOLLERR) || (c.connecting && what & EPOLLHUP)) {
          upstream_writable(id, c);
          found = connections.find(id);
          if (found == connections.end()) continue;
        }
        if (what & (EPOLLIN | EPOLLHUP) && !c.upstream_ended && !c.connecting) {
          from_upstream(id, c);
        }
      } else {
        if (what & EPOLLOUT) {
          client_writable(id, c);
          found = connections.find(id);
          if (found == connections.end()) continue;
        }
        if (what & (EPOLLIN | EPOLLHUP | EPOLLERR)) from_client(id, c);
      }
    }
  }
}
