#pragma once
// The backend's HTTP service: routes, guards, CORS, on a cpp-httplib server with a growing
// worker pool. bind() then serve() (blocks, any thread); stop() from any thread, before, during
// or after serve().
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "backend/settings.h"

namespace httplib {
class Server;
}

namespace pellora::backend {

struct BackendContext;
class RequestLimiter;
class PelloraHttpServer;

inline constexpr const char* DRAINING_DETAIL = "The backend is shutting down. Please retry.";

struct ServerOptions {
  // Standalone: one access line per request and start/stop records through the logger.
  // Embedded in the desktop program both are off (only warnings and errors).
  bool access_log = false;
  bool lifecycle_log = false;
  // Monotonic clock in seconds for the rate limiter; empty = std::chrono::steady_clock.
  std::function<double()> monotonic_clock;
  // Upper bound of worker threads (each open stream holds one).
  int max_worker_threads = 4096;
};

class BackendServer {
 public:
  explicit BackendServer(Settings settings, ServerOptions options = {});
  ~BackendServer();
  BackendServer(const BackendServer&) = delete;
  BackendServer& operator=(const BackendServer&) = delete;

  // Binds and listens (backlog SOMAXCONN); port 0 picks a free port. False when it cannot.
  bool bind(const std::string& host, int port);
  int port() const;
  // Serves until stop(); returns at once when stop() came first or bind() failed.
  void serve();
  void stop();
  bool is_running() const;
  // Shutting down gently: /health answers 503 {"status": "draining"} and new AI requests 503
  // DRAINING_DETAIL, while open answer streams go on for up to `limit`; those still open then
  // end with their error line. Then stop(). Blocks; a stop() from another thread ends it at once.
  void drain_and_stop(std::chrono::milliseconds limit);
  int open_streams() const;

  const BackendContext& context() const;
  // The underlying server, for tests and benchmarks that add routes of their own.
  httplib::Server& http_server();

 private:
  // Open answer streams, counted for draining (declared first: responses that the server still
  // holds release their tickets while it is taken down).
  mutable std::mutex _drain_lock;
  std::condition_variable _drain_changed;
  int _open_streams = 0;
  std::shared_ptr<void> _stream_ticket();

  std::unique_ptr<BackendContext> ctx_;
  std::unique_ptr<RequestLimiter> limiter_;
  std::unique_ptr<PelloraHttpServer> http_;
  ServerOptions options_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> bound_{false};
  std::atomic<int> port_{-1};
  std::string host_;
};

}  // namespace pellora::backend
