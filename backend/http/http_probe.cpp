/*
 * Fetches just the status code of an HTTP GET over a raw non-blocking socket. Connecting, sending
 * and reading each try the system call first and wait in poll only when it cannot proceed, so a
 * deadline bounds every wait. Each failure on the way returns 0.
 */
#include "backend/http/http_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellora::backend {
namespace {

// Closes the socket on every return path of the probe; -1 means nothing is open.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed each round, so a signal that interrupts poll does not extend the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{fd, events, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    // Errors and hang-ups also count as ready: the caller learns the outcome from its next socket
    // call.
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

int probe_status(const std::string& host, int port, const std::string& path,
                 std::chrono::milliseconds timeout) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  // inet_pton accepts numeric addresses only, so a host name returns 0 without any lookup.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v6;
  } else {
    return 0;
  }
  Descriptor socket_fd{::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (socket_fd.fd < 0) return 0;
  const int fd = socket_fd.fd;

  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS || !wait_for(fd, POLLOUT, deadline)) return 0;
    // Writable means the connect has finished, not that it succeeded; SO_ERROR holds the result.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return 0;
  }

  // Sending and reading share this fresh deadline, so a 2 s timeout can take about 4 s in all.
  deadline = std::chrono::steady_clock::now() + timeout;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" +
                              std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    // May send only part of the request. MSG_NOSIGNAL turns a closed peer into an error return
    // instead of a SIGPIPE.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, deadline)) return 0;
    } else {
      return 0;
    }
  }

  std::string head;
  while (head.find("\r\n") == std::string::npos && head.size() < 1024) {
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      head.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLIN, deadline)) return 0;
    } else {
      // The peer closed or the read failed: what has arrived may still hold a status, so it is
      // checked below.
      break;
    }
  }
  // "HTTP/1.x NNN ..."
  if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || head[8] != ' ') return 0;
  int status = 0;
  // In "HTTP/1.1 503" the digits sit at 9 to 11, and status grows 5, 50, 503.
  for (int i = 9; i < 12; ++i) {
    if (head[static_cast<std::size_t>(i)] < '0' || head[static_cast<std::size_t>(i)] > '9')
      return 0;
    status = status * 10 + (head[static_cast<std::size_t>(i)] - '0');
  }
  return status;
}

}  // namespace pellora::backend
