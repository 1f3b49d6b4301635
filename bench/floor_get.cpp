// The floor of one token read on this machine: one memcached "get" of one key over one persistent
// TCP connection, in a tight loop with no client library in between. Prints the mean time of one
// get in microseconds.
//
//   floor_get HOST PORT KEY COUNT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: floor_get HOST PORT KEY COUNT\n");
    return 2;
  }
  const int count = std::atoi(argv[4]);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) return 2;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  const std::string request = std::string("get ") + argv[3] + "\r\n";
  std::string answer;
  char buffer[4096];
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      return 1;
    }
    answer.clear();
    while (!std::string_view(answer).ends_with("END\r\n")) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return 1;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (!answer.starts_with("VALUE ")) {
      std::fprintf(stderr, "no entry under the key\n");
      return 1;
    }
  }
  const std::chrono::duration<double, std::micro> spent =
      std::chrono::steady_clock::now() - started;
  std::printf("%.3f\n", spent.count() / count);
  ::close(fd);
  return 0;
}
