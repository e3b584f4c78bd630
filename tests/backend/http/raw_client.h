#pragma once
// A raw TCP client for requests no ordinary client would send: any bytes, sent when the test
// likes, and what came back (including whether the server closed the connection).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/backend/chat_harness.h"

namespace pellora::backend::testing {

class RawClient {
 public:
  explicit RawClient(int port) : _fd(chat_testing::connect_loopback(port)) {}
  ~RawClient() {
    if (_fd >= 0) ::close(_fd);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return _fd >= 0; }
  bool send(const std::string& bytes) {
    if (_fd < 0) return false;
    return ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until `needle` has arrived (true), or the close or `limit` came first.
  bool read_until(const std::string& needle, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (_received.find(needle) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }
  // Reads until `needle` has arrived `count` times (true), or the close or `limit` came first.
  bool read_until_count(const std::string& needle, int count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (occurrences(needle) < count) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }
  int occurrences(const std::string& needle) const {
    int found = 0;
    for (auto at = _received.find(needle); at != std::string::npos;
         at = _received.find(needle, at + 1)) {
      ++found;
    }
    return found;
  }
  // Reads until the server closes (true) or `limit` passes.
  bool read_to_close(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!_closed) {
      if (!read_some(deadline)) break;
    }
    return _closed;
  }
  const std::string& received() const { return _received; }
  bool closed() const { return _closed; }
  // The status of the first answer received, 0 if none.
  int status() const {
    if (_received.compare(0, 9, "HTTP/1.1 ") != 0 || _received.size() < 12) return 0;
    return std::stoi(_received.substr(9, 3));
  }
  void clear() { _received.clear(); }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    if (_fd < 0 || _closed) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[16384];
    const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      _closed = true;
      return false;
    }
    _received.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int _fd = -1;
  bool _closed = false;
  std::string _received;
};

}  // namespace pellora::backend::testing
