#pragma once
// A small HTTP/1.1 client for tests that must choose the address a request comes from: it
// connects from a given loopback address (any of 127.0.0.0/8) to 127.0.0.1, sends one request
// with "Connection: close" and reads the answer as it arrives. One thread at a time.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace pellora::test_support {

struct HttpReply {
  int status = 0;         // 0: no status line arrived (connection refused, reset, time-out)
  std::string body;       // chunked transfer already undone
  bool complete = false;  // the server ended the answer (end of stream after a full body)
};

class LoopbackHttp {
 public:
  LoopbackHttp(const std::string& source_address, int port);
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  bool connected() const { return _fd >= 0; }
  void send(const std::string& method, const std::string& path, const std::string& body = {},
            const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Reads until `text` has arrived (true), or the end or the time limit came first (false).
  bool read_until(const std::string& text, std::chrono::milliseconds limit);
  // Reads to the end (or the time limit) and parses what arrived.
  HttpReply finish(std::chrono::milliseconds limit);
  const std::string& received() const { return _received; }

 private:
  bool _read_some(std::chrono::steady_clock::time_point deadline);
  int _fd = -1;
  bool _eof = false;
  std::string _received;
};

// One whole exchange.
HttpReply http_exchange(const std::string& source_address, int port, const std::string& method,
                        const std::string& path, const std::string& body = {},
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace pellora::test_support
