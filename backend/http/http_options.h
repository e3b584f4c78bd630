#pragma once
// How the HTTP server serves: its threads, its time limits and its observers. Read-only once
// serving begins; shared by the server and its connections.
#include <chrono>
#include <cstddef>
#include <functional>

#include "backend/http/http_message.h"

namespace pellora::backend {

struct HttpServerOptions {
  int io_threads = 0;                 // 0: one per core this process may use
  std::size_t blocking_threads = 64;  // upper bound of the worker pool (/clarify, large bodies)
  // A client that takes no byte of its answer for this long is dropped (its upstream with it).
  std::chrono::milliseconds stream_silence_limit = std::chrono::seconds(180);
  // Longest quiet while a request arrives, and longest idle keep-alive connection.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(5);
  bool access_log = false;
  std::function<void(const HttpExchange&)> on_exchange;
};

}  // namespace pellora::backend
