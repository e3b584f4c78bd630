#pragma once
// One accepted connection and the I/O loop it lives on (internal to the network layer).
// Everything of a connection happens on its loop's thread: parsing with Beast, answers, the
// NDJSON stream with its back-pressure, and noticing that the peer has gone.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "backend/base/log.h"
#include "backend/http/http_handler.h"
#include "backend/http/http_options.h"
#include "backend/http/request_reader.h"

namespace pellora::backend {

class GrowingTaskQueue;
class HttpConnection;

// What every loop shares: read-only after serving begins.
struct ServerShared {
  const HttpHandler& handler;
  HttpServerOptions options;
  GrowingTaskQueue& pool;
  // Client connections open now, on every loop (counted from accept to destruction).
  std::atomic<std::size_t> open_connections{0};
};

struct ServerLoop {
  explicit ServerLoop(ServerShared& s)
      : io(std::make_shared<boost::asio::io_context>(1)),
        guard(boost::asio::make_work_guard(*io)),
        resources(s.handler.make_loop_resources(*io)),
        shared(s) {}
  // Shared so that a late reply from the worker pool can still be posted (and dropped).
  std::shared_ptr<boost::asio::io_context> io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  // The handler's own per-loop state (its upstream transfers), ended with the loop.
  std::unique_ptr<LoopResources> resources;
  ServerShared& shared;
  std::unordered_set<std::shared_ptr<HttpConnection>> connections;
  bool stopping = false;

  // On the loop's thread: end every connection and transfer, then let run() return.
  void stop_all();
  // On the loop's thread: end every open stream with its error line.
  void expire_streams();
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(ServerLoop& loop, boost::asio::ip::tcp::socket socket);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  void start();
  // Ends the connection at once (its stream, if any, silently).
  void close();
  // Ends an open stream with its error line (the drain time at shutdown ran out).
  void expire_stream();

 private:
  // lingering: the answer is out and our side shut; what the peer still sends is read and
  // dropped for a moment, so that it reads the answer rather than a reset.
  enum class State { reading, working, answering, streaming, lingering, closed };

  // Runs one entry point; an exception ends this connection only (logged once).
  template <class F>
  void guarded(F&& f);
  void fail(const char* what);
  void start_unguarded();
  void refuse(int status);
  void linger();
  std::chrono::steady_clock::time_point read_deadline() const;
  void read_more();
  void on_read(const boost::system::error_code& error, std::size_t bytes);
  void parse();
  void dispatch();
  void on_answer(RouteAnswer answer);
  void send_response(HttpResponse response, bool keep_alive);
  void start_stream(RouteAnswer answer);
  bool stream_line(const std::string& line);
  void stream_end();
  void flush();
  void on_written(const boost::system::error_code& error);
  void on_all_written();
  void next_request();
  void drop_client();
  void watch_deadline();
  void on_deadline(const boost::system::error_code& error);
  void record_exchange(int status);
  // What every record written for the current request carries.
  LogContext log_context() const;
  std::size_t queued_bytes() const { return _out.size() + _in_flight.size(); }

  ServerLoop& _loop;
  boost::asio::ip::tcp::socket _socket;
  boost::beast::flat_buffer _buffer;  // received, not yet parsed
  std::vector<char> _chunk;           // where an asynchronous read lands
  std::optional<RequestReader> _reader;
  boost::asio::steady_timer _timer;
  bool _timer_armed = false;
  std::chrono::steady_clock::time_point _timer_at;
  std::uint64_t _timer_generation = 0;
  std::chrono::steady_clock::time_point _idle_since;       // waiting for a request's first byte
  std::chrono::steady_clock::time_point _request_started;  // its first byte came
  std::chrono::steady_clock::time_point _body_started;     // its head was whole
  std::chrono::steady_clock::time_point _linger_until;
  std::size_t _lingered_bytes = 0;
  std::chrono::steady_clock::time_point _write_started;
  bool _failed = false;

  State _state = State::reading;
  bool _reading = false;
  bool _peer_closed = false;
  bool _sent_continue = false;
  std::string _out;
  std::string _in_flight;
  bool _writing = false;

  std::shared_ptr<HttpRequest> _request;  // the request being answered
  std::string _observed_body;  // the request body as received, for an exchange observer only
  bool _large_request = false;  // its end gives freed memory back to the system
  bool _keep_alive = true;
  bool _head = false;
  std::shared_ptr<BodyStream> _run;
  std::shared_ptr<void> _stream_hold;  // RouteAnswer::keep_until_sent
  bool _held = false;
  bool _stream_over = false;
  bool _unframed = false;  // an HTTP/1.0 stream: the body as is, ended by the close
  std::string _client_address;
  std::string _request_id;  // of the request being answered (or refused)
  int _client_port = 0;
};

}  // namespace pellora::backend
