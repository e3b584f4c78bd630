#pragma once
// How the HTTP server serves: its threads, its time limits and its observers. Read-only once
// serving begins; shared by the server and its connections.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "backend/http/http_message.h"

namespace pellora::backend {

struct HttpServerOptions {
  int io_threads = 0;                 // 0: one per core this process may use
  std::size_t blocking_threads = 64;  // upper bound of the worker pool (/clarify, large bodies)
  // A client that takes no byte of its answer for this long is dropped (its upstream with it).
  std::chrono::milliseconds stream_silence_limit = std::chrono::seconds(180);
  // Longest a connection may wait, idle, for the first byte of its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(5);
  // A request's head must be whole this long after its first byte; its body, after that long,
  // must have come at no less than body_min_rate bytes a second on average. Else 408.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  std::uint64_t body_min_rate = 1024;
  // Bodies declared or grown past this are refused with 413.
  std::uint64_t max_body_bytes = 128 * 1024 * 1024;
  // Open client connections above this are refused at once (descriptors stay for streams).
  std::size_t max_connections = 16384;
  bool access_log = false;
  std::function<void(const HttpExchange&)> on_exchange;
};

}  // namespace pellora::backend
