/*
 * Opens one IPv4 TCP socket from a chosen source address, writes a single HTTP request and
 * collects the raw answer in a string until the peer closes or a deadline passes. The constructor
 * connects, send() writes, and read_until() or finish() then pull bytes through _read_some(),
 * which appends to _received. Nothing is parsed before finish(), so a test can watch a stream
 * arrive with read_until() and still get the whole reply afterwards. A failed connection leaves
 * _fd at -1, which turns the later calls into no-ops that yield status 0.
 */
#include "tests/support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace pellora::test_support {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Undoes chunked transfer; false when the last chunk has not arrived.
bool dechunk(const std::string& in, std::string* out) {
  // For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data starts at 3, and pos moves on
  // by 5 + 2 to 10, where size 0 ends the loop.
  std::size_t pos = 0;
  while (true) {
    const auto eol = in.find("\r\n", pos);
    if (eol == std::string::npos) return false;
    // strtoul stops at the first character that is not a hex digit, so a chunk extension after ";"
    // is ignored.
    const unsigned long size = std::strtoul(in.substr(pos, eol - pos).c_str(), nullptr, 16);
    pos = eol + 2;
    if (size == 0) return true;
    if (in.size() < pos + size) {
      // A chunk cut short still hands over what arrived, so a test can look at a partial body.
      out->append(in, pos, std::string::npos);
      return false;
    }
    out->append(in, pos, size);
    pos += size + 2;
  }
}

}  // namespace

LoopbackHttp::LoopbackHttp(const std::string& source_address, int port) {
  _fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (_fd < 0) return;
  // The source port stays zero, which lets the system pick one; only the address is fixed.
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, source_address.c_str(), &source.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  if (::bind(_fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(_fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(_fd);
    // Marks the object as not connected and keeps the destructor from closing the descriptor a
    // second time.
    _fd = -1;
  }
}

LoopbackHttp::~LoopbackHttp() {
  if (_fd >= 0) ::close(_fd);
}

void LoopbackHttp::send(const std::string& method, const std::string& path, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  if (_fd < 0) return;
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (method == "POST") {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "Connection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE that would
    // end the test program. A call may take only part of the request, hence the loop.
    const ssize_t n = ::send(_fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

bool LoopbackHttp::_read_some(std::chrono::steady_clock::time_point deadline) {
  if (_fd < 0 || _eof) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Must come before poll(), where a negative timeout means waiting without limit.
  if (left.count() <= 0) return false;
  pollfd p{_fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[16384];
  const ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
  if (n <= 0) {
    _eof = true;
    return false;
  }
  _received.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool LoopbackHttp::read_until(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (_received.find(text) == std::string::npos) {
    if (!_read_some(deadline)) return _received.find(text) != std::string::npos;
  }
  return true;
}

HttpReply LoopbackHttp::finish(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (_read_some(deadline)) {
  }
  HttpReply reply;
  const auto head_end = _received.find("\r\n\r\n");
  if (_received.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return reply;
  // The status code starts at offset 9, right after "HTTP/1.1 ".
  reply.status = std::atoi(_received.c_str() + 9);
  // Header names are case-insensitive, so the searches below run on a lower-case copy; the body
  // stays untouched.
  const std::string head = lower(_received.substr(0, head_end));
  const std::string rest = _received.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    // dechunk() stands first so that the body is filled in even when the stream has not ended.
    reply.complete = dechunk(rest, &reply.body) && _eof;
  } else {
    reply.body = rest;
    // 15 is the length of "content-length:", and atol skips the blank after it. Without that
    // header the end of the stream alone marks a full body.
    const auto cl = head.find("content-length:");
    reply.complete =
        _eof && (cl == std::string::npos ||
                 static_cast<std::size_t>(std::atol(head.c_str() + cl + 15)) == rest.size());
  }
  return reply;
}

HttpReply http_exchange(const std::string& source_address, int port, const std::string& method,
                        const std::string& path, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::chrono::milliseconds limit) {
  LoopbackHttp http(source_address, port);
  if (!http.connected()) return {};
  http.send(method, path, body, headers);
  return http.finish(limit);
}

}  // namespace pellora::test_support
