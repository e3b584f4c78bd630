/*
 * Assembles the HTTP service from the settings and carries it from binding to shutdown. The
 * constructor builds the context, then a limiter, then the routes over both, and last the HTTP
 * server over the routes. bind() must succeed before serve() has anything to do, and serve() then
 * blocks until the server is shut down. Stopping runs through flags that other threads set, and
 * drain_and_stop() watches one of them so that a stop() from elsewhere cuts its waits short.
 */
#include "backend/app/server.h"

#include <cstdlib>

#include "backend/base/file_limit.h"
#include "backend/base/identity.h"
#include "backend/base/log.h"
#include "backend/base/memory_return.h"
#include "backend/http/http_server.h"
#include "backend/limits/rate_limiter.h"
#include "backend/limits/redis_rate_limiter.h"
#include "backend/service/context.h"

namespace pellora::backend {

// Each open stream holds two descriptors (client and upstream).
constexpr unsigned long WANTED_OPEN_FILES = 65536;

namespace {

// Whether each stream holds an upstream connection of its own: over HTTPS without a proxy the
// streams share the loops' HTTP/2 connections; curl takes plain HTTP and proxies, one per stream.
bool upstream_per_stream(const Settings& s) {
  if (s.openai_base_url.rfind("https://", 0) != 0) return true;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    // A proxy variable set to an empty string counts as no proxy.
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

// The argument is moved into the context, so the body reads ctx_->settings and never the
// parameter.
BackendServer::BackendServer(Settings settings, ServerOptions options)
    : ctx_(std::make_unique<BackendContext>(std::move(settings))), options_(std::move(options)) {
  return_large_blocks_to_system();
  // Whatever a record carries, the key and the token never reach the log.
  add_log_secret(ctx_->settings.openai_api_key);
  add_log_secret(ctx_->settings.backend_token);
  if (ctx_->settings.redis_url) {
    limiter_ = std::make_unique<RedisRateLimiter>(*ctx_->settings.redis_url,
                                                  ctx_->settings.max_requests_per_minute);
  } else {
    limiter_ = std::make_unique<RateLimiter>(ctx_->settings.max_requests_per_minute,
                                             options_.monotonic_clock);
  }
  routes_ = std::make_unique<BackendRoutes>(*ctx_, *limiter_);
  HttpServerOptions http;
  http.io_threads = options_.io_threads;
  http.blocking_threads = options_.blocking_threads;
  http.stream_silence_limit = options_.stream_silence_limit;
  const Settings& s = ctx_->settings;
  http.idle_timeout = s.keepalive_timeout;
  http.header_timeout = s.header_timeout;
  http.body_min_rate = static_cast<std::uint64_t>(s.body_min_bytes_per_second);
  http.max_body_bytes =
      options_.max_body_bytes ? options_.max_body_bytes : max_request_body_bytes(s);
  if (s.max_connections > 0) {
    http.max_connections = static_cast<std::size_t>(s.max_connections);
  } else {
    // The limit is raised first because the cap is reckoned from the value then in force. With
    // 65536 descriptors the cap is 61440 when streams share upstream connections and 32736 when
    // each holds its own.
    http.max_connections = default_connection_cap(raise_open_file_limit(WANTED_OPEN_FILES),
                                                  upstream_per_stream(s));
  }
  http.access_log = options_.access_log;
  http.on_exchange = options_.on_exchange;
  http_ = std::make_unique<HttpServer>(*routes_, std::move(http));
}

BackendServer::~BackendServer() {
  stop();
  // Members are destroyed in reverse order of declaration, so options_ and host_ would go before
  // http_. Resetting it here ends the server while everything else still exists.
  http_.reset();
}

bool BackendServer::bind(const std::string& host, int port) {
  // With max_connections set the constructor has not touched the limit, so it is raised here as
  // well. Once the limit is high enough the call changes nothing.
  raise_open_file_limit(WANTED_OPEN_FILES);
  if (!http_->bind(host, port)) return false;
  host_ = host;
  return true;
}

int BackendServer::port() const {
  return http_->port();
}

void BackendServer::serve() {
  if (http_->port() <= 0) return;
  // When stop() came first, the start and stop records are skipped too.
  if (ctx_->stopping) {
    http_->serve();  // closes the listener and returns
    return;
  }
  if (options_.lifecycle_log) {
    const bool v6 = host_.find(':') != std::string::npos;
    log_info(std::string(APP_NAME) + " " + APP_VERSION + " running on http://" +
             (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(http_->port()) +
             " (Press CTRL+C to quit)");
  }
  http_->serve();
  if (options_.lifecycle_log) log_info("Shutting down");
}

void BackendServer::stop() {
  // The flags are set before wake(), so a waiter it rouses already finds the stop requested.
  stop_requested_ = true;
  ctx_->stopping = true;
  ctx_->open_streams.wake();
  if (http_) http_->shutdown();
}

void BackendServer::drain_and_stop(std::chrono::milliseconds limit) {
  // Set before the wait, so that new AI requests are turned away while the open streams run out.
  ctx_->draining = true;
  if (options_.lifecycle_log) {
    // Whole seconds, rounded down: a limit of 1500 ms is logged as 1 s.
    log_info("Draining: " + std::to_string(ctx_->open_streams.count()) +
             " open streams may finish within " + std::to_string(limit.count() / 1000) + " s");
  }
  const auto stopped = [this] { return stop_requested_.load(); };
  // The second test tells a limit that ran out from a wait cut short by stop(). Only in the first
  // case are the remaining streams expired; otherwise control goes straight to stop().
  if (!ctx_->open_streams.wait_for_none(limit, stopped) && !stopped()) {
    http_->expire_streams();
    // The error lines are written on the I/O threads; give slow clients a moment to take them.
    ctx_->open_streams.wait_for_none(std::chrono::seconds(3), stopped);
  }
  stop();
}

bool BackendServer::is_running() const {
  return http_->is_running();
}

const BackendContext& BackendServer::context() const {
  return *ctx_;
}

void BackendServer::add_route(std::string method, std::string path, DeferredHandler handler) {
  routes_->add_route(std::move(method), std::move(path), std::move(handler));
}

}  // namespace pellora::backend
