// The least a forward proxy can do to relay a download: the ceiling that
// bench/gateway_throughput.py measures the capture gateway against. It takes
// one absolute-form request at a time ("GET http://127.0.0.1:PORT/path ..."),
// passes its head on in origin form, and moves the answer to the client until
// the target closes, in one of two ways:
//   splice  target → pipe → client with blocking splice(2), a 1 MiB pipe
//   copy    blocking read(2) and write(2) through a 1 MiB buffer
// Nothing else: no event loop, no throttle, no record, no time limits, and no
// client → target direction after the head (the bench's client sends nothing
// more), so whatever the gateway pays beyond this is its own overhead.
//
//   g++ -O2 -o gateway_ideal_relay bench/gateway_ideal_relay.cc
//   ./gateway_ideal_relay splice|copy    (prints its port, then serves)
//
// Built and run by the bench script itself; not part of the build.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kStep = 1 << 20;

[[noreturn]] void die(const char* step) {
  std::fprintf(stderr, "gateway_ideal_relay: %s: %s\n", step, std::strerror(errno));
  std::exit(1);
}

// The request head, or "" when the client left before it ended.
std::string read_head(int fd) {
  std::string head;
  char chunk[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return "";
    head.append(chunk, static_cast<std::size_t>(n));
  }
  return head;
}

// "GET http://HOST:PORT/path HTTP/1.1\r\n..." → the target's IPv4 address and
// port, and the head rewritten to "GET /path HTTP/1.1\r\n...". False when the
// request is not of that shape.
bool parse_target(const std::string& head, sockaddr_in& target, std::string& forwarded) {
  auto scheme = head.find(" http://");
  auto line_end = head.find("\r\n");
  if (scheme == std::string::npos || scheme > line_end) return false;
  auto host_start = scheme + 8;
  auto path = head.find('/', host_start);
  auto colon = head.find(':', host_start);
  if (path == std::string::npos || colon == std::string::npos || colon > path) return false;
  std::string host = head.substr(host_start, colon - host_start);
  int port = std::atoi(head.substr(colon + 1, path - colon - 1).c_str());
  target = {};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1) {
    return false;
  }
  forwarded = head.substr(0, scheme + 1) + head.substr(path);
  return true;
}

bool write_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// target → pipe → client until the target closes or either side fails.
void splice_download(int target, int client) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe");
  ::fcntl(pipe_fds[1], F_SETPIPE_SZ, static_cast<int>(kStep));
  for (bool open = true; open;) {
    ssize_t n = ::splice(target, nullptr, pipe_fds[1], nullptr, kStep, SPLICE_F_MOVE);
    if (n <= 0) break;
    while (open && n > 0) {
      ssize_t m = ::splice(pipe_fds[0], nullptr, client, nullptr, static_cast<std::size_t>(n),
                           SPLICE_F_MOVE);
      open = m > 0;
      n -= m;
    }
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// target → buffer → client until the target closes or either side fails.
void copy_download(int target, int client) {
  static char buffer[kStep];
  for (;;) {
    ssize_t n = ::read(target, buffer, sizeof buffer);
    if (n <= 0) return;
    for (ssize_t done = 0; done < n;) {
      ssize_t m = ::write(client, buffer + done, static_cast<std::size_t>(n - done));
      if (m <= 0) return;
      done += m;
    }
  }
}

void serve(int client, bool copy) {
  sockaddr_in where{};
  std::string forwarded;
  if (!parse_target(read_head(client), where, forwarded)) {
    write_all(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (target < 0) die("socket");
  if (::connect(target, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
      write_all(target, forwarded)) {
    copy ? copy_download(target, client) : splice_download(target, client);
  } else {
    write_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  }
  ::close(target);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc == 2 ? argv[1] : "";
  if (mode != "splice" && mode != "copy") {
    std::fprintf(stderr, "usage: gateway_ideal_relay splice|copy\n");
    return 2;
  }
  // Never outlive the bench that started it, however the bench ends.
  pid_t bench = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die("prctl");
  if (::getppid() != bench) return 1;
  // A client that leaves early ends its relay, not the program.
  std::signal(SIGPIPE, SIG_IGN);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0) die("socket");
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  if (::listen(listener, 16) != 0) die("listen");
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    die("getsockname");
  }
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  // One connection at a time: the bench fetches one payload at a time, and
  // the bench process ends this one when it is done.
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die("accept");
    }
    serve(client, mode == "copy");
    ::close(client);
  }
}
