/*
 * Finds the socket of a request among the process's open descriptors and tests whether its peer is
 * still there. The search lists /proc/self/fd and compares both endpoints of each socket with the
 * given addresses and ports. The test polls without waiting and peeks at one byte, so it neither
 * blocks nor consumes input.
 */
#include "backend/connection_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace pellora::backend {
namespace {

// The address is compared as text, so the caller must pass the form inet_ntop writes. A mapped
// IPv4 address on an IPv6 socket keeps its ::ffff: prefix and does not equal the plain dotted
// text.
bool same_endpoint(const sockaddr_storage& address, const std::string& text, int port) {
  char buffer[INET6_ADDRSTRLEN] = {};
  int found_port = -1;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (!::inet_ntop(AF_INET, &v4.sin_addr, buffer, sizeof buffer)) return false;
    found_port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!::inet_ntop(AF_INET6, &v6.sin6_addr, buffer, sizeof buffer)) return false;
    found_port = ntohs(v6.sin6_port);
  } else {
    return false;
  }
  return found_port == port && text == buffer;
}

bool socket_matches(int fd, const std::string& local_address, int local_port,
                    const std::string& peer_address, int peer_port) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // Fails for files, pipes and other non-sockets, which rules them out.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  if (!same_endpoint(local, local_address, local_port)) return false;
  sockaddr_storage peer{};
  length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  return same_endpoint(peer, peer_address, peer_port);
}

}  // namespace

int find_connection_socket(const std::string& local_address, int local_port,
                           const std::string& peer_address, int peer_port) {
  if (local_port <= 0 || peer_port <= 0) return -1;
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/self/fd", error);
  if (error) return -1;
  for (const auto& entry : entries) {
    char* end = nullptr;
    const std::string name = entry.path().filename().string();
    const long fd = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0') continue;
    if (socket_matches(static_cast<int>(fd), local_address, local_port, peer_address, peer_port)) {
      // The descriptor is not duplicated, so it still belongs to the connection and its number
      // means nothing once that is closed.
      return static_cast<int>(fd);
    }
  }
  return -1;
}

bool peer_still_connected(int fd) {
  // An unknown socket counts as connected, so a failed lookup never ends a stream.
  if (fd < 0) return true;
  pollfd watched{fd, POLLIN, 0};
  const int ready = ::poll(&watched, 1, 0);
  // Nothing to report, or poll itself failed: neither proves that the peer has left.
  if (ready <= 0) return true;
  if (watched.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  // Readable: either the peer's end of stream (a read of 0) or bytes it sent; peek, never take.
  char byte = 0;
  const ssize_t read = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (read > 0) return true;
  // A peer that has only shut down its sending side also reads as 0 and counts as gone.
  if (read == 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace pellora::backend
