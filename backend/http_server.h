#pragma once
// The HTTP/1.1 transport of the backend: a listener and a small fixed set of I/O threads, each
// with its own event loop that serves many keep-alive connections and runs their upstream
// transfers; blocking route work goes to a worker pool. What a request gets is BackendRoutes'.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "backend/http_message.h"

namespace pellora::backend {

class BackendRoutes;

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

class HttpServer {
 public:
  HttpServer(const BackendRoutes& routes, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens (backlog SOMAXCONN); port 0 picks a free port. False when it cannot.
  bool bind(const std::string& host, int port);
  int port() const;
  // Serves on the calling thread and the other I/O threads until shutdown(); returns at once
  // when shutdown() came first or nothing is bound.
  void serve();
  // The one stop path, from any thread, before, during or after serve(): stop accepting, end
  // every connection and upstream transfer, let serve() return.
  void shutdown();
  // From any thread while serving: every open stream ends with its error line.
  void expire_streams();
  bool is_running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace pellora::backend
