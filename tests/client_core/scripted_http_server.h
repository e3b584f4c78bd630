/*
 * Serves HTTP on loopback for tests, handing each fully read request to one caller-supplied
 * function that decides what goes back over the socket. An acceptor thread takes connections and
 * gives each its own thread, which parses the request, records it, runs the script and then closes
 * the socket. One mutex guards the lists and the counter that those threads share with the test. A
 * pipe written once at shutdown wakes the acceptor and the scripts waiting in
 * wait_for_client_close(). Scripts run without the mutex, so they may block while the test
 * inspects the server.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 (port of the system's choice) whose every answer is a
// script: the script gets the parsed request and writes raw bytes, stalls until the client goes
// away, or resets the connection. It lets worker tests produce what a well-behaved server never
// sends (bodies that stop mid-line, stalls, resets, invalid UTF-8). Qt-free; each connection runs
// on its own thread; the destructor breaks every stall and joins all threads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellora::test_support {

struct ScriptedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
  // Look up by lower-case name. A missing header and an empty one both give an empty string;
  // has_header() tells them apart.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Borrows both descriptors: serve() closes the socket once the script returns, so a script must
// not close it or keep this object.
class ScriptedConnection {
 public:
  ScriptedConnection(int fd, int wake_fd, ScriptedRequest request)
      : _fd(fd), _wake_fd(wake_fd), request(std::move(request)) {}

  // Writes all bytes; false once the client is gone.
  bool send(std::string_view bytes) {
    // One ::send may take only part of the bytes, so the rest is sent in further rounds.
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
    // end the test program.
    while (!bytes.empty()) {
      const ssize_t n = ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(std::size_t(n));
    }
    return true;
  }

  // Head of a response; without content_length the body is chunked (stream-like).
  bool send_head(int status, std::string_view content_type, long long content_length = -1,
                 std::string_view extra_headers = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
    // Zero is a real length and sends "Content-Length: 0"; only a negative value selects chunked.
    if (content_length >= 0) {
      head += "Content-Length: " + std::to_string(content_length) + "\r\n";
    } else {
      head += "Transfer-Encoding: chunked\r\n";
    }
    // Pasted in as given, so each extra header must bring its own "\r\n".
    head += std::string(extra_headers);
    head += "Connection: close\r\n\r\n";
    return send(head);
  }

  bool send_chunk(std::string_view data) {
    // A chunk of size 0 marks the end of a chunked body, so empty data must write nothing.
    if (data.empty()) return true;
    char size[32];
    // Chunk sizes are hexadecimal: 26 bytes of data are announced as "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return send(size) && send(data) && send("\r\n");
  }
  // Leaving this call out gives the client a body that breaks off before its end.
  bool end_chunks() { return send("0\r\n\r\n"); }

  // A complete response with a fixed-length body.
  bool respond(int status, std::string_view content_type, std::string_view body) {
    return send_head(status, content_type, static_cast<long long>(body.size())) && send(body);
  }

  // Blocks until the client closes or resets the connection (true), or the server is being
  // destroyed / limit passes (false).
  bool wait_for_client_close(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fds[2] = {{_fd, POLLIN, 0}, {_wake_fd, POLLIN, 0}};
      // Waits in slices of 100 ms so that the deadline is checked again even when nothing happens.
      const int ready = ::poll(fds, 2, 100);
      if (ready < 0) return false;
      // Checked before the socket: the destructor writes the wake byte before it shuts sockets
      // down, so its shutdown is not mistaken for the client leaving.
      if (fds[1].revents) return false;
      if (fds[0].revents) {
        // Bytes the client still sends are read and dropped; only end of stream or an error counts
        // as closed.
        const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
      }
    }
    return false;
  }

  // Drops the connection with a TCP reset instead of an orderly close.
  void reset() {
    // Linger on with a time of 0 makes the later close in serve() abort the connection. The
    // descriptor stays open until then.
    linger hard{1, 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::shutdown(_fd, SHUT_RDWR);
  }

  int fd() const { return _fd; }

 private:
  static std::string reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 302:
        return "Found";
      case 307:
        return "Temporary Redirect";
      case 308:
        return "Permanent Redirect";
      case 401:
        return "Unauthorized";
      case 404:
        return "Not Found";
      case 422:
        return "Unprocessable Entity";
      case 500:
        return "Internal Server Error";
      case 502:
        return "Bad Gateway";
      default:
        return "Status";
    }
  }

  int _fd;
  int _wake_fd;

 public:
  const ScriptedRequest request;
};

// The script is shared by all connection threads and may run several times at once, so state it
// captures needs its own locking and must outlive the server.
class ScriptedHttpServer {
 public:
  using Script = std::function<void(ScriptedConnection&)>;

  explicit ScriptedHttpServer(Script script) : _script(std::move(script)) {
    if (::pipe(_wake) != 0) throw std::runtime_error("pipe failed");
    _listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_listen_fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(_listen_fd, SOMAXCONN) != 0) {
      throw std::runtime_error("bind/listen failed");
    }
    // Port 0 lets the system choose, so the real number has to be read back after bind.
    socklen_t length = sizeof address;
    ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    _port = ntohs(address.sin_port);
    // Listening before the constructor returns: the server is ready once constructed.
    _acceptor = std::thread([this] { accept_loop(); });
  }

  ~ScriptedHttpServer() {
    _stopping = true;
    // Nobody reads this byte, so the pipe stays readable and one write wakes every poll on it.
    const char byte = 1;
    (void)!::write(_wake[1], &byte, 1);
    // Joined first: afterwards no new socket or thread can be added behind the lists handled
    // below.
    _acceptor.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(_mutex);
      // Shutdown, not close: it ends a blocked recv or send, while serve() remains the one that
      // closes the descriptor.
      for (int fd : _open_fds) ::shutdown(fd, SHUT_RDWR);
      // Moved out so that the joins run without the mutex, which each serve() needs in order to
      // finish.
      threads.swap(_threads);
    }
    for (auto& thread : threads) thread.join();
    ::close(_listen_fd);
    ::close(_wake[0]);
    ::close(_wake[1]);
  }

  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return _port; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + path;
  }

  std::vector<ScriptedRequest> requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
  }
  // Connections whose script has returned.
  int finished_scripts() const {
    std::lock_guard lock(_mutex);
    return _finished;
  }
  // The count is a total since construction, not since this call; false means the limit passed
  // first.
  bool wait_for_finished_scripts(int count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, limit, [&] { return _finished >= count; });
  }

 private:
  void accept_loop() {
    while (!_stopping) {
      pollfd fds[2] = {{_listen_fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(_mutex);
      _open_fds.push_back(fd);
      _threads.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    ScriptedRequest request;
    if (read_request(fd, request)) {
      {
        // Recorded before the script starts, so a test can see the request while its script is
        // still stalling.
        std::lock_guard lock(_mutex);
        _requests.push_back(request);
      }
      ScriptedConnection connection(fd, _wake[0], request);
      _script(connection);
    }
    {
      std::lock_guard lock(_mutex);
      // Erasing and closing under one lock keeps the destructor from shutting down a number that
      // was already closed and perhaps reused.
      _open_fds.erase(std::find(_open_fds.begin(), _open_fds.end(), fd));
      ::close(fd);
      // Also counts connections that broke off before a whole request arrived, for which no script
      // ran.
      ++_finished;
    }
    _changed.notify_all();
  }

  static bool read_request(int fd, ScriptedRequest& request) {
    std::string data;
    char buffer[16384];
    std::size_t head_end;
    // Searches all the data again after each read, so a blank line split across two reads is still
    // found.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, std::size_t(n));
    }
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t space1 = first.find(' ');
    const std::size_t space2 = first.find(' ', space1 + 1);
    request.method = first.substr(0, space1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 6 - 3 - 1 = 2 characters
    // from 4: "/a".
    request.path = first.substr(space1 + 1, space2 - space1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      // The last header line has no "\r\n" left in head; pos then passes the end and the loop
      // stops.
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(pos, end - pos);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        std::size_t value_start = line.find_first_not_of(' ', colon + 1);
        // A repeated header keeps only its last value.
        request.headers[name] =
            value_start == std::string::npos ? std::string() : line.substr(value_start);
      }
      pos = end + 2;
    }
    // The read that completed the head may already have brought part of the body.
    request.body = data.substr(head_end + 4);
    const std::size_t length =
        request.has_header("content-length") ? std::stoul(request.header("content-length")) : 0;
    while (request.body.size() < length) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      request.body.append(buffer, std::size_t(n));
    }
    return true;
  }

  Script _script;
  int _listen_fd = -1;
  int _wake[2] = {-1, -1};
  int _port = 0;
  // Atomic because the destructor sets it and the acceptor reads it without the mutex.
  std::atomic<bool> _stopping{false};
  std::thread _acceptor;
  // Guards _threads, _open_fds, _requests and _finished; mutable so that the const getters can
  // lock it.
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::thread> _threads;
  std::vector<int> _open_fds;
  std::vector<ScriptedRequest> _requests;
  int _finished = 0;
};

}  // namespace pellora::test_support
