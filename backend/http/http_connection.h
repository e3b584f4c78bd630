#pragma once
// One accepted connection and the I/O loop it lives on (internal to the network layer).
// Everything of a connection happens on its loop's thread: parsing with Beast, answers, the
// NDJSON stream with its back-pressure, and noticing that the peer has gone.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "backend/http/http_handler.h"
#include "backend/http/http_options.h"

namespace pellora::backend {

class GrowingTaskQueue;
class HttpConnection;

// What every loop shares: read-only after serving begins.
struct ServerShared {
  const HttpHandler& handler;
  HttpServerOptions options;
  GrowingTaskQueue& pool;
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
  void start();
  // Ends the connection at once (its stream, if any, silently).
  void close();
  // Ends an open stream with its error line (the drain time at shutdown ran out).
  void expire_stream();

 private:
  enum class State { reading, working, answering, streaming, closed };
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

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
  std::size_t queued_bytes() const { return _out.size() + _in_flight.size(); }

  ServerLoop& _loop;
  boost::asio::ip::tcp::socket _socket;
  boost::beast::flat_buffer _buffer;
  std::optional<Parser> _parser;
  boost::asio::steady_timer _timer;
  bool _timer_armed = false;
  std::chrono::steady_clock::time_point _timer_at;
  std::uint64_t _timer_generation = 0;
  std::chrono::steady_clock::time_point _read_deadline;
  std::chrono::steady_clock::time_point _write_started;

  State _state = State::reading;
  bool _reading = false;
  bool _peer_closed = false;
  bool _sent_continue = false;
  std::string _out;
  std::string _in_flight;
  bool _writing = false;

  std::shared_ptr<HttpRequest> _request;  // the request being answered
  bool _keep_alive = true;
  bool _head = false;
  std::shared_ptr<BodyStream> _run;
  std::shared_ptr<void> _stream_hold;  // RouteAnswer::keep_until_sent
  bool _held = false;
  bool _stream_over = false;
  std::string _client_address;
  int _client_port = 0;
};

}  // namespace pellora::backend
