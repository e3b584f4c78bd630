#include "backend/http/http_server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/base/cpu_count.h"
#include "backend/base/log.h"
#include "backend/base/task_queue.h"
#include "backend/http/http_connection.h"

namespace pellora::backend {
namespace asio = boost::asio;
using asio::ip::tcp;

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
      // Out of descriptors or a peer that gave up: pause briefly instead of spinning.
      log_warning("Could not accept a connection: " + error.message());
      retry_timer->expires_after(std::chrono::milliseconds(50));
      retry_timer->async_wait([this](const boost::system::error_code& e) {
        if (!e) accept_next();
      });
      return;
    }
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
    batches[next_loop].push_back(std::move(socket));
    next_loop = (next_loop + 1) % loops.size();
  }

  void post_batch(std::size_t index) {
    if (batches[index].empty()) return;
    ServerLoop& target = *loops[index];
    auto sockets = std::make_shared<std::vector<tcp::socket>>(std::move(batches[index]));
    asio::post(*target.io, [&target, sockets] {
      for (auto& socket : *sockets) {
        if (target.stopping) return;  // the sockets close as they go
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
  threads.emplace_back([impl = _impl.get()] { impl->accept_io.run(); });
  for (std::size_t i = 1; i < _impl->loops.size(); ++i) {
    threads.emplace_back([io = _impl->loops[i]->io] { io->run(); });
  }
  _impl->loops[0]->io->run();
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
