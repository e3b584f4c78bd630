#pragma once
// The backend's HTTP service: routes, guards and CORS (BackendRoutes) on an event-driven HTTP
// server (HttpServer). bind() then serve() (blocks, any thread); stop() from any thread, before,
// during or after serve().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "backend/api/routes.h"
#include "backend/base/settings.h"
#include "backend/http/http_message.h"
#include "backend/service/context.h"

namespace pellora::backend {

class RequestLimiter;
class HttpServer;

struct ServerOptions {
  // Standalone: one access line per request and start/stop records through the logger.
  // Embedded in the desktop program both are off (only warnings and errors).
  bool access_log = false;
  bool lifecycle_log = false;
  // Monotonic clock in seconds for the in-memory rate limiter; empty = std::chrono::steady_clock.
  // With PELLORA_REDIS_URL set the windows live in Redis, on Redis's clock.
  std::function<double()> monotonic_clock;
  // I/O threads, each serving many connections; 0 = one per core.
  int io_threads = 0;
  // Upper bound of the worker pool for blocking work (/clarify).
  std::size_t blocking_threads = 64;
  // A client that takes nothing of its stream for this long is dropped.
  std::chrono::milliseconds stream_silence_limit = std::chrono::seconds(180);
  // Largest request body; 0 = derived from the settings (max_request_body_bytes).
  std::uint64_t max_body_bytes = 0;
  // Told of every answered exchange (tests record them); called on I/O or pool threads.
  std::function<void(const HttpExchange&)> on_exchange;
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
  // Stops accepting, ends open streams (their upstream transfers too) and lets serve() return.
  void stop();
  bool is_running() const;
  // Shutting down gently (standalone): /health answers 503 {"status": "draining"} and new AI
  // requests 503 DRAINING_DETAIL, while open answer streams go on for up to `limit`; those still
  // open then end with their error line. Then stop(). Blocks; stop() from another thread ends
  // it at once.
  void drain_and_stop(std::chrono::milliseconds limit);

  const BackendContext& context() const;
  // A route of a test or benchmark, answered whenever its handler calls the reply. Before
  // serve() only.
  void add_route(std::string method, std::string path, DeferredHandler handler);

 private:
  std::unique_ptr<BackendContext> ctx_;
  std::unique_ptr<RequestLimiter> limiter_;
  std::unique_ptr<BackendRoutes> routes_;
  std::unique_ptr<HttpServer> http_;
  ServerOptions options_;
  std::string host_;
  std::atomic<bool> stop_requested_{false};
};

}  // namespace pellora::backend
