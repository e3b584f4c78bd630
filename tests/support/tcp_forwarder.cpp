/*
 * Relays TCP bytes between clients and one loopback port, and can silence the connections open at
 * a given moment. The constructor opens the listening socket and starts the accept thread, which
 * pairs each client with a new connection to the target and gives the pair its own pump thread.
 * Links stay in the shared list until the forwarder is destroyed, and the mutex guards that list
 * against callers on other threads.
 */
#include "tests/support/tcp_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace pellora::test_support {

struct TcpForwarder::Link {
  int client = -1;
  int server = -1;
  std::atomic<bool> frozen{false};
  ~Link() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

TcpForwarder::TcpForwarder(int target_port) : _target_port(target_port) {
  _listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(_listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = loopback(0);
  ::bind(_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(_listen_fd, 128);
  // The bind asked for port 0, so the system picked one; it is read back here for port().
  socklen_t length = sizeof address;
  ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
  _port = ntohs(address.sin_port);
  _acceptor = std::thread([this] { accept_loop(); });
}

TcpForwarder::~TcpForwarder() {
  // The acceptor is joined first because it alone adds to _threads; after that the vector can be
  // walked without the lock.
  _stopping = true;
  ::shutdown(_listen_fd, SHUT_RDWR);
  _acceptor.join();
  ::close(_listen_fd);
  for (auto& thread : _threads) thread.join();
}

void TcpForwarder::freeze_all() {
  std::lock_guard lock(_mutex);
  for (auto& link : _links) link->frozen = true;
}

int TcpForwarder::connections() const {
  std::lock_guard lock(_mutex);
  return static_cast<int>(_links.size());
}

void TcpForwarder::accept_loop() {
  while (!_stopping) {
    pollfd waiting{_listen_fd, POLLIN, 0};
    // The 50 ms limit lets the loop look at _stopping again when no client comes.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int client = ::accept(_listen_fd, nullptr, nullptr);
    if (client < 0) continue;
    auto link = std::make_shared<Link>();
    link->client = client;
    link->server = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in target = loopback(_target_port);
    // On failure the link is never stored, so connections() does not count it.
    if (::connect(link->server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      continue;  // the link closes both
    }
    std::lock_guard lock(_mutex);
    _links.push_back(link);
    // The thread's own shared_ptr keeps the link alive for as long as pump() uses it.
    _threads.emplace_back([this, link] { pump(*link, _stopping); });
  }
}

void TcpForwarder::pump(Link& link, const std::atomic<bool>& stopping) {
  char buffer[64 * 1024];
  while (!stopping) {
    if (link.frozen) {
      // Silent both ways, both sockets open: what a frozen path looks like from either end.
      ::usleep(20000);
      continue;
    }
    pollfd fds[2] = {{link.client, POLLIN, 0}, {link.server, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = i == 0 ? link.client : link.server;
      const int to = i == 0 ? link.server : link.client;
      const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
      // Zero is the peer's end of stream, negative an error; either one ends the pump for both
      // directions.
      if (got <= 0) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      // send() may take only part: with 1000 bytes read and 600 taken, the next turn sends 400
      // from offset 600. MSG_NOSIGNAL turns a closed peer into an error return instead of a
      // SIGPIPE.
      for (ssize_t sent = 0; sent < got;) {
        const ssize_t n = ::send(to, buffer + sent, static_cast<std::size_t>(got - sent),
                                 MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += n;
      }
    }
  }
}

}  // namespace pellora::test_support
