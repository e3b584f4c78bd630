#pragma once
// The HTTP/1.1 transport of the backend: a listener and a small fixed set of I/O threads, each
// with its own event loop that serves many keep-alive connections and runs their upstream
// transfers; blocking route work goes to a worker pool. What a request gets is its HttpHandler's.
#include <memory>
#include <string>

#include "backend/http/http_options.h"

namespace pellora::backend {

class HttpHandler;

class HttpServer {
 public:
  HttpServer(const HttpHandler& handler, HttpServerOptions options);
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
