#include "backend/http/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/base/cpu_count.h"
#include "backend/base/log.h"
#include "backend/base/request_id.h"
#include "backend/base/task_queue.h"
#include "backend/http/http_connection.h"
#include "backend/metrics/metrics.h"

namespace pellora::backend {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A fault that escapes a handler ends that handler only: the loop goes on serving the rest.
void run_loop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log_error("I/O loop fault", e.what());
    } catch (...) {
      log_error("I/O loop fault", "unknown exception");
    }
  }
}

}  // namespace

struct HttpServer::Impl {
  Impl(const HttpHandler& handler, HttpServerOptions options)
      : pool(2, options.blocking_threads),
        shared{handler, std::move(options), pool},
        retry_timer() {
    int threads = shared.options.io_threads;
    if (threads <= 0) threads = usable_cores();
    for (int i = 0; i < threads; ++i) loops.push_back(std::make_unique<ServerLoop>(shared));
    batches.resize(loops.size());
    acceptor.emplace(accept_io);
    retry_timer.emplace(accept_io);
  }

  ~Impl() {
    // Blocking work may still post its answer to a loop: finish it before the loops go.
    pool.shutdown();
    for (auto& loop : loops) {
      loop->connections.clear();
      if (loop->resources) loop->resources->abandon_all();
    }
  }

  void accept_next() {
    if (stop_requested) return;
    acceptor->async_accept(*loops[next_loop]->io,
                           [this](const boost::system::error_code& error, tcp::socket socket) {
                             on_accepted(error, std::move(socket));
                           });
  }

  void on_accepted(const boost::system::error_code& error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || stop_requested) return;
    if (error) {
      // Out of descriptors or a peer that gave up: back off (up to a second) instead of
      // spinning, with one warning for the whole burst of failures. A burst ends only after a
      // quiet while: at the edge of the limit, a descriptor freed now and then lets one accept
      // through between failures.
      const auto now = std::chrono::steady_clock::now();
      if (accept_backoff.count() == 0) {
        if (!failed_before || now - last_accept_failure > ACCEPT_BURST_QUIET) {
          log_warning("Could not accept a connection: " + error.message());
        }
        accept_backoff = std::chrono::milliseconds(10);
      } else {
        accept_backoff = (std::min)(accept_backoff * 2, std::chrono::milliseconds(1000));
      }
      failed_before = true;
      last_accept_failure = now;
      retry_timer->expires_after(accept_backoff);
      retry_timer->async_wait([this](const boost::system::error_code& e) {
        if (!e) accept_next();
      });
      return;
    }
    accept_backoff = std::chrono::milliseconds(0);
    take(std::move(socket));
    // A burst of connections is taken in one go: the accept queue is bounded, and a peer left
    // out of a full one waits for its handshake to be retried (a second or more).
    for (int taken = 1; taken < ACCEPT_BATCH; ++taken) {
      boost::system::error_code more;
      tcp::socket next = acceptor->accept(*loops[next_loop]->io, more);
      if (more) break;
      take(std::move(next));
    }
    for (std::size_t i = 0; i < loops.size(); ++i) post_batch(i);
    accept_next();
  }

  // Sockets are dealt round-robin; each loop gets its share of a burst in one post, so it is
  // woken once rather than once per connection.
  void take(tcp::socket socket) {
    // Above the cap a new connection is refused at once: the descriptors left are for the
    // streams already open and their upstreams.
    if (shared.open_connections.load(std::memory_order_relaxed) >= shared.options.max_connections) {
      // No request has been read: the answer gets an id of its own.
      const std::string refusal =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
          "X-Request-Id: " +
          make_request_id() +
          "\r\nContent-Length: 33\r\nConnection: close\r\n\r\n{\"detail\": \"Service "
          "Unavailable\"}";
      boost::system::error_code ignored;
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(refusal), ignored);
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      count_http_request({}, 503);
      return;
    }
    shared.open_connections.fetch_add(1, std::memory_order_relaxed);
    batches[next_loop].push_back(std::move(socket));
    next_loop = (next_loop + 1) % loops.size();
  }

  void post_batch(std::size_t index) {
    if (batches[index].empty()) return;
    ServerLoop& target = *loops[index];
    auto sockets = std::make_shared<std::vector<tcp::socket>>(std::move(batches[index]));
    asio::post(*target.io, [&target, sockets] {
      for (auto& socket : *sockets) {
        if (target.stopping) {
          // Not served: no connection will count it down.
          target.shared.open_connections.fetch_sub(1, std::memory_order_relaxed);
          continue;
        }
        auto connection = std::make_shared<HttpConnection>(target, std::move(socket));
        target.connections.insert(connection);
        connection->start();
      }
    });
    batches[index].clear();
  }

  static constexpr int ACCEPT_BATCH = 256;
  GrowingTaskQueue pool;
  ServerShared shared;
  std::vector<std::unique_ptr<ServerLoop>> loops;
  // The listener has a thread of its own, so a burst of new connections is taken at once even
  // while every loop is busy setting up streams. Declared after the loops: its pending accept
  // belongs to a loop and must go first.
  asio::io_context accept_io{1};
  asio::executor_work_guard<asio::io_context::executor_type> accept_guard =
      asio::make_work_guard(accept_io);
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry_timer;
  std::vector<std::vector<tcp::socket>> batches;
  std::size_t next_loop = 0;
  std::chrono::milliseconds accept_backoff{0};
  static constexpr std::chrono::seconds ACCEPT_BURST_QUIET{10};
  bool failed_before = false;
  std::chrono::steady_clock::time_point last_accept_failure;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> running{false};
  std::atomic<bool> bound{false};
  std::atomic<int> port{-1};
  std::mutex serve_lock;
};

HttpServer::HttpServer(const HttpHandler& handler, HttpServerOptions options)
    : _impl(std::make_unique<Impl>(handler, std::move(options))) {}

HttpServer::~HttpServer() {
  shutdown();
  std::lock_guard lock(_impl->serve_lock);  // a serve() on another thread has returned
}

bool HttpServer::bind(const std::string& host, int port) {
  if (_impl->bound) return false;
  boost::system::error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) return false;
  tcp::acceptor& acceptor = *_impl->acceptor;
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), error);
  if (error) return false;
  // SO_REUSEADDR only: SO_REUSEPORT would let a second server share a port already served.
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  // Taking the rest of a burst must not wait once the queue is empty.
  if (!error) acceptor.non_blocking(true, error);
  if (error) {
    acceptor.close(error);
    return false;
  }
  _impl->port = acceptor.local_endpoint(error).port();
  _impl->bound = true;
  return true;
}

int HttpServer::port() const {
  return _impl->port;
}

void HttpServer::serve() {
  std::lock_guard lock(_impl->serve_lock);
  if (!_impl->bound || _impl->stop_requested) {
    boost::system::error_code ignored;
    _impl->acceptor->close(ignored);
    return;
  }
  _impl->running = true;
  asio::post(_impl->accept_io, [impl = _impl.get()] { impl->accept_next(); });
  std::vector<std::thread> threads;
  threads.emplace_back([impl = _impl.get()] { run_loop(impl->accept_io); });
  for (std::size_t i = 1; i < _impl->loops.size(); ++i) {
    threads.emplace_back([io = _impl->loops[i]->io] { run_loop(*io); });
  }
  run_loop(*_impl->loops[0]->io);
  for (auto& t : threads) t.join();
  // No worker outlives serving (a /clarify still waiting for the model holds it until done).
  _impl->pool.shutdown();
  boost::system::error_code ignored;
  _impl->acceptor->close(ignored);
  _impl->running = false;
}

void HttpServer::shutdown() {
  if (_impl->stop_requested.exchange(true)) return;
  // Each loop ends its own connections and transfers on its own thread. Posted work waits in
  // the queue when serving has not begun; serve() then sees the flag.
  Impl* impl = _impl.get();
  asio::post(impl->accept_io, [impl] {
    boost::system::error_code ignored;
    impl->acceptor->close(ignored);
    impl->retry_timer->cancel();
    impl->accept_guard.reset();
    impl->accept_io.stop();
  });
  for (auto& loop : impl->loops) {
    asio::post(*loop->io, [l = loop.get()] { l->stop_all(); });
  }
}

void HttpServer::expire_streams() {
  if (_impl->stop_requested) return;
  for (auto& loop : _impl->loops) {
    asio::post(*loop->io, [l = loop.get()] { l->expire_streams(); });
  }
}

bool HttpServer::is_running() const {
  return _impl->running;
}

}  // namespace pellora::backend
