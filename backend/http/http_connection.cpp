#include "backend/http/http_connection.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <exception>

#include "backend/base/memory_return.h"
#include "backend/base/log.h"
#include "backend/base/request_id.h"
#include "backend/base/task_queue.h"
#include "backend/http/access_log.h"
#include "backend/metrics/metrics.h"

namespace pellora::backend {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t READ_CHUNK = 16 * 1024;
constexpr std::uint32_t MAX_HEADER_BYTES = 64 * 1024;
// After a refusal the peer may still be sending its body: read and drop this much at most, for
// this long at most, before the close.
constexpr std::size_t LINGER_BYTES = 1024 * 1024;
constexpr std::chrono::milliseconds LINGER_TIME(2000);
// Bytes a client may send ahead (pipelined) while its answer is still being made.
constexpr std::size_t MAX_AHEAD_BYTES = 64 * 1024;
// Back-pressure: the upstream is held above the high mark and resumed below the low one.
constexpr std::size_t HIGH_WATER = 64 * 1024;
constexpr std::size_t LOW_WATER = 16 * 1024;
// A request this large gives the memory it used back when it ends.
constexpr std::size_t LARGE_REQUEST_BYTES = 1024 * 1024;

// A chunk's size line, the data and its CRLF, in the buffer of the one write that sends them.
void append_chunk(std::string& out, const std::string& data) {
  char size[20];
  char* at = size + sizeof size;
  std::size_t left = data.size();
  do {
    *--at = "0123456789abcdef"[left & 0xf];
    left >>= 4;
  } while (left);
  out.append(at, static_cast<std::size_t>(size + sizeof size - at));
  out += "\r\n";
  out += data;
  out += "\r\n";
}

// `length` null: a chunked body, or with `unframed` one that the close ends (HTTP/1.0).
std::string head_of(const HttpResponse& response, bool keep_alive, const std::string* length,
                    bool unframed = false) {
  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  head += "Content-Type: " + response.content_type + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  if (length) {
    head += "Content-Length: " + *length + "\r\n";
  } else if (!unframed) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

void ServerLoop::stop_all() {
  stopping = true;
  auto open = std::move(connections);
  connections.clear();
  for (const auto& connection : open) connection->close();
  if (resources) resources->abandon_all();
  guard.reset();
  io->stop();
}

void ServerLoop::expire_streams() {
  const auto open = connections;  // a stream that ends may close its connection
  for (const auto& connection : open) connection->expire_stream();
}

HttpConnection::HttpConnection(ServerLoop& loop, asio::ip::tcp::socket socket)
    : _loop(loop),
      _socket(std::move(socket)),
      _chunk(READ_CHUNK),
      _timer(*loop.io),
      _idle_since(Clock::now()) {
  boost::system::error_code error;
  const auto peer = _socket.remote_endpoint(error);
  if (!error) {
    _client_address = peer.address().to_string();
    _client_port = peer.port();
  }
  _socket.set_option(asio::ip::tcp::no_delay(true), error);
  _socket.non_blocking(true, error);
}

HttpConnection::~HttpConnection() {
  _loop.shared.open_connections.fetch_sub(1, std::memory_order_relaxed);
}

template <class F>
void HttpConnection::guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown exception");
  }
}

void HttpConnection::fail(const char* what) {
  if (!_failed) {
    _failed = true;
    std::optional<ScopedLogContext> scope;
    if (_request) scope.emplace(log_context());
    log_error("Connection from " + _client_address + " ended by a fault", what);
  }
  try {
    drop_client();
  } catch (...) {
    boost::system::error_code ignored;
    _socket.close(ignored);
  }
}

void HttpConnection::start() {
  guarded([this] { start_unguarded(); });
}

void HttpConnection::start_unguarded() {
  watch_deadline();
  // A client usually sends its request with the connect: take it now rather than after another
  // round through a loop that may be busy (a health check waits for no one then).
  boost::system::error_code error;
  const std::size_t bytes = _socket.read_some(_buffer.prepare(READ_CHUNK), error);
  if (!error && bytes > 0) {
    _buffer.commit(bytes);
    return parse();
  }
  read_more();
}

void HttpConnection::close() {
  if (_state == State::closed) return;
  _state = State::closed;
  boost::system::error_code ignored;
  _timer.cancel();
  _socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  _socket.close(ignored);
  if (auto run = std::move(_run)) run->stop();
  _stream_hold.reset();
  _reader.reset();
  // The loop's set holds the last reference: keep this alive until the call returns.
  auto self = shared_from_this();
  _loop.connections.erase(self);
}

void HttpConnection::read_more() {
  if (_reading || _state == State::closed || _peer_closed) return;
  if (_state == State::lingering) _buffer.clear();
  // While an answer is being made, bytes are only read to notice the peer leaving; a client that
  // sends far ahead is not read further until its answer is done.
  if (_state != State::reading && _buffer.size() >= MAX_AHEAD_BYTES) return;
  _reading = true;
  // Into a buffer of its own: the parser consumes _buffer while the read is pending, which
  // may move the space a read into _buffer.prepare() would land in.
  _socket.async_read_some(
      asio::buffer(_chunk.data(), _chunk.size()),
      [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
        self->guarded([&] { self->on_read(error, bytes); });
      });
}

void HttpConnection::on_read(const boost::system::error_code& error, std::size_t bytes) {
  _reading = false;
  if (_state == State::closed) return;
  if (_state == State::lingering) {
    _lingered_bytes += bytes;
    if (error || _lingered_bytes > LINGER_BYTES) return close();
    return read_more();
  }
  if (error) {
    _peer_closed = true;
    switch (_state) {
      case State::streaming:
        // The peer has gone while its answer streams: stop the upstream at once.
        return drop_client();
      case State::working:
      case State::answering:
        // A peer that only closed its sending side still gets its answer; a reset ends all.
        if (error == asio::error::eof) return;
        return close();
      default:
        return close();
    }
  }
  const auto space = _buffer.prepare(bytes);
  std::memcpy(space.data(), _chunk.data(), bytes);
  _buffer.commit(bytes);
  if (_state == State::reading) return parse();
  read_more();
}

void HttpConnection::parse() {
  const auto& options = _loop.shared.options;
  while (_state == State::reading) {
    if (_buffer.size() == 0) {
      if (_peer_closed) return close();
      watch_deadline();
      return read_more();
    }
    if (!_reader) {
      _reader.emplace(RequestLimits{options.max_body_bytes, MAX_HEADER_BYTES});
      _request_started = Clock::now();
      _sent_continue = false;
    }
    const bool had_head = _reader->head_done();
    const auto data = _buffer.data();
    std::size_t used = 0;
    const auto step =
        _reader->put(std::string_view(static_cast<const char*>(data.data()), data.size()), used);
    _buffer.consume(used);
    if (!had_head && _reader->head_done()) _body_started = Clock::now();
    if (step == RequestReader::Step::refused) return refuse(_reader->refusal_status());
    if (step == RequestReader::Step::done) return dispatch();
    if (_reader->wants_continue() && !_sent_continue) {
      _sent_continue = true;
      _out += "HTTP/1.1 100 Continue\r\n\r\n";
      flush();
    }
    if (_peer_closed) return close();
    watch_deadline();
    return read_more();
  }
}

void HttpConnection::refuse(int status) {
  // The caller's id is in the head when the refusal came after it (413, 417, 408 of a body).
  _request_id = request_id_for(_reader ? _reader->head_field(REQUEST_ID_HEADER) : std::nullopt);
  count_http_request({}, status);
  _reader.reset();
  _keep_alive = false;
  _head = false;
  _request.reset();
  _state = State::answering;
  send_response(detail_response(status, reason_phrase(status)), false);
}

void HttpConnection::dispatch() {
  auto request = std::make_shared<HttpRequest>(_reader->take_request());
  _keep_alive = _reader->keep_alive();
  _reader.reset();
  request->client_address = _client_address;
  request->client_port = _client_port;
  request->request_id = request_id_for(request->header(REQUEST_ID_HEADER));
  _request_id = request->request_id;
  _head = request->method == "HEAD";
  _request = request;
  // The route may let a large body go once it has read it; an observer still sees it whole.
  if (_loop.shared.options.on_exchange) _observed_body = request->body;
  _large_request = request->body.size() >= LARGE_REQUEST_BYTES;
  _state = State::working;

  RouteDecision decision;
  LogContext context = log_context();
  try {
    ScopedLogContext scope(context);
    decision = _loop.shared.handler.route(request);
  } catch (const std::exception& e) {
    ScopedLogContext scope(context);
    log_error("Request failed: " + request->method + " " + request->path, e.what());
    decision.now = RouteAnswer{detail_response(500, "Internal Server Error"), {}};
  }
  // Watch the socket meanwhile, so a peer that leaves is noticed.
  read_more();
  if (decision.now) return on_answer(std::move(*decision.now));

  std::weak_ptr<HttpConnection> weak = weak_from_this();
  std::shared_ptr<asio::io_context> io = _loop.io;
  auto deliver = [weak, io](RouteAnswer answer) {
    asio::post(*io, [weak, answer = std::move(answer)]() mutable {
      if (auto self = weak.lock()) self->guarded([&] { self->on_answer(std::move(answer)); });
    });
  };
  if (decision.on_loop && _loop.resources) {
    ScopedLogContext scope(context);
    decision.on_loop(*_loop.resources, [weak](RouteAnswer answer) {
      if (auto self = weak.lock()) self->guarded([&] { self->on_answer(std::move(answer)); });
    });
    return;
  }
  if (decision.deferred) {
    decision.deferred([deliver](HttpResponse response) {
      deliver(RouteAnswer{std::move(response), {}});
    });
    return;
  }
  auto work = std::move(decision.on_pool);
  _loop.shared.pool.enqueue([work = std::move(work), deliver, request, context] {
    ScopedLogContext scope(context);
    RouteAnswer answer;
    try {
      answer = work();
    } catch (const std::exception& e) {
      log_error("Request failed: " + request->method + " " + request->path, e.what());
      answer.response = detail_response(500, "Internal Server Error");
    }
    deliver(std::move(answer));
  });
}

void HttpConnection::on_answer(RouteAnswer answer) {
  if (_state != State::working) return;
  if (answer.stream && !_head) return start_stream(std::move(answer));
  _state = State::answering;
  send_response(std::move(answer.response), _keep_alive);
}

void HttpConnection::send_response(HttpResponse response, bool keep_alive) {
  response.headers.emplace_back(REQUEST_ID_HEADER, _request_id);
  _keep_alive = keep_alive;
  record_exchange(response.status);
  const std::string length = std::to_string(response.body.size());
  _out += head_of(response, keep_alive, &length);
  if (!_head) _out += response.body;
  flush();
}

void HttpConnection::expire_stream() {
  if (_state != State::streaming || _stream_over) return;
  if (auto run = _run) run->expire();
}

void HttpConnection::start_stream(RouteAnswer answer) {
  _stream_hold = std::move(answer.keep_until_sent);
  _state = State::streaming;
  _stream_over = false;
  _held = false;
  // An HTTP/1.0 client cannot read chunks: its body goes as is and the close ends it.
  _unframed = _request && _request->version == "HTTP/1.0";
  if (_unframed) _keep_alive = false;
  answer.response.headers.emplace_back(REQUEST_ID_HEADER, _request_id);
  _out += head_of(answer.response, _keep_alive, nullptr, _unframed);
  flush();
  auto self = shared_from_this();
  BodyStream::Sink sink;
  sink.write_line = [self](std::string line) { return self->stream_line(line); };
  sink.end = [self] { self->stream_end(); };
  std::optional<ScopedLogContext> scope;
  if (_request) scope.emplace(log_context());
  auto run = answer.stream(*_loop.resources, std::move(sink));
  if (_state != State::streaming || _stream_over) return;
  _run = std::move(run);
  if (_held) _run->hold();
}

bool HttpConnection::stream_line(const std::string& line) {
  if (_state != State::streaming || _stream_over) return false;
  if (_unframed) {
    _out += line;
  } else {
    append_chunk(_out, line);
  }
  flush();
  if (!_held && queued_bytes() > HIGH_WATER) {
    _held = true;
    if (_run) _run->hold();
  }
  return true;
}

void HttpConnection::stream_end() {
  if (_state != State::streaming || _stream_over) return;
  _stream_over = true;
  record_exchange(200);
  if (!_unframed) _out += "0\r\n\r\n";
  if (_out.empty() && !_writing) {
    // Nothing left to write (an unframed body ends with the close): end it from the loop.
    _writing = true;
    _write_started = Clock::now();
    asio::post(_socket.get_executor(), [self = shared_from_this()] {
      self->guarded([&] { self->on_written(boost::system::error_code()); });
    });
    return;
  }
  flush();
}

void HttpConnection::flush() {
  if (_writing || _out.empty() || _state == State::closed) return;
  // Most lines fit the socket's buffer at once: write them now, without an asynchronous round.
  boost::system::error_code error;
  const std::size_t sent = _socket.write_some(asio::buffer(_out), error);
  if (error && error != asio::error::would_block && error != asio::error::try_again) {
    _writing = true;
    _write_started = Clock::now();
    asio::post(_socket.get_executor(), [self = shared_from_this(), error] {
      self->guarded([&] { self->on_written(error); });
    });
    return;
  }
  _out.erase(0, sent);
  if (_out.empty()) {
    // The rest of the bookkeeping (end of an answer, resuming a held upstream) runs from the
    // loop, never from inside the caller (which may be the upstream transfer's own callback).
    if (_state == State::answering || _stream_over || _held) {
      // Counts as a write that began now, or the deadline would take it for a stuck one.
      _writing = true;
      _write_started = Clock::now();
      asio::post(_socket.get_executor(), [self = shared_from_this()] {
        self->guarded([&] { self->on_written(boost::system::error_code()); });
      });
    }
    return;
  }
  _in_flight.swap(_out);
  _out.clear();
  _writing = true;
  _write_started = Clock::now();
  watch_deadline();
  asio::async_write(
      _socket, asio::buffer(_in_flight),
      [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
        self->guarded([&] { self->on_written(error); });
      });
}

void HttpConnection::on_written(const boost::system::error_code& error) {
  _writing = false;
  _in_flight.clear();
  if (_state == State::closed) return;
  if (error) return drop_client();
  flush();
  if (_held && queued_bytes() < LOW_WATER) {
    _held = false;
    // May hand over held lines at once (and end the stream): state is consistent here.
    if (_run) _run->resume();
    if (_state == State::closed) return;
  }
  if (!_writing && _out.empty()) on_all_written();
}

void HttpConnection::on_all_written() {
  if (_state == State::answering || (_state == State::streaming && _stream_over)) {
    _run.reset();
    _stream_hold.reset();
    if (_peer_closed) return close();
    if (!_keep_alive) return linger();
    next_request();
  }
}

void HttpConnection::linger() {
  _state = State::lingering;
  boost::system::error_code ignored;
  _socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  _linger_until = Clock::now() + LINGER_TIME;
  _buffer.clear();
  watch_deadline();
  read_more();
}

void HttpConnection::next_request() {
  _state = State::reading;
  _request.reset();
  _idle_since = Clock::now();
  watch_deadline();
  parse();
}

Clock::time_point HttpConnection::read_deadline() const {
  const auto& options = _loop.shared.options;
  if (!_reader) return _idle_since + options.idle_timeout;
  if (!_reader->head_done()) return _request_started + options.header_timeout;
  // The body may take as long as its bytes need at the minimum rate, and never less than the
  // head's time.
  const double rate = static_cast<double>(std::max<std::uint64_t>(options.body_min_rate, 1));
  const auto earned = std::chrono::milliseconds(
      static_cast<std::int64_t>(static_cast<double>(_reader->body_bytes()) / rate * 1000.0));
  return _body_started + std::max<std::chrono::milliseconds>(options.header_timeout, earned);
}

void HttpConnection::drop_client() {
  if (_state == State::closed) return;
  if (_state == State::streaming && !_stream_over) {
    _stream_over = true;
    if (_request) count_http_request(_request->path, 200);  // its head went out: a 200 left early
    if (auto run = std::move(_run)) run->client_gone();
  }
  close();
}

void HttpConnection::watch_deadline() {
  if (_state == State::closed) return;
  Clock::time_point at;
  if (_writing) {
    at = _write_started + _loop.shared.options.stream_silence_limit;
  } else if (_state == State::reading) {
    at = read_deadline();
  } else if (_state == State::lingering) {
    at = _linger_until;
  } else {
    return;
  }
  // One timer per connection: moved only when the new deadline comes first; a later one is
  // picked up when the timer fires.
  if (_timer_armed && _timer_at <= at) return;
  _timer_armed = true;
  _timer_at = at;
  const std::uint64_t generation = ++_timer_generation;
  _timer.expires_at(at);
  _timer.async_wait(
      [self = shared_from_this(), generation](const boost::system::error_code& error) {
        if (generation != self->_timer_generation) return;
        self->_timer_armed = false;
        self->guarded([&] { self->on_deadline(error); });
      });
}

void HttpConnection::on_deadline(const boost::system::error_code& error) {
  _timer_armed = false;
  if (error || _state == State::closed) return;
  const auto now = Clock::now();
  if (_writing) {
    // A client that takes nothing of its answer for the silence limit is stuck: drop it.
    if (now - _write_started >= _loop.shared.options.stream_silence_limit) return drop_client();
  } else if (_state == State::reading) {
    if (now >= read_deadline()) {
      // Idle between requests: a quiet close. A request that came too slowly: 408.
      if (!_reader) {
        // A balancer may reuse the connection just as its idle time runs out: a request
        // already here is served (the pending read takes it), never lost to the close.
        boost::system::error_code error_code;
        if (_socket.available(error_code) > 0 && !error_code) {
          _idle_since = now;
          return watch_deadline();
        }
        return close();
      }
      return refuse(408);
    }
  } else if (_state == State::lingering) {
    if (now >= _linger_until) return close();
  }
  watch_deadline();
}

LogContext HttpConnection::log_context() const {
  LogContext context;
  context.request_id = _request_id;
  if (_request) {
    context.route = _request->path;
    context.caller = _loop.shared.handler.caller(*_request);
  }
  return context;
}

void HttpConnection::record_exchange(int status) {
  if (!_request) return;
  if (_large_request) {
    // What a large request used (its body, files in the model payload) is free now.
    _large_request = false;
    trim_free_memory();
  }
  count_http_request(_request->path, status);
  if (_loop.shared.options.access_log) {
    LogContext context = log_context();
    context.status = status;
    context.duration_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - _request_started).count();
    ScopedLogContext scope(context);
    log_access(*_request, status, context.caller);
  }
  if (_loop.shared.options.on_exchange) {
    _loop.shared.options.on_exchange(
        HttpExchange{_request->method, _request->path, status, _observed_body});
  }
}

}  // namespace pellora::backend
