/*
 * Runs a scripted TLS server on a loopback port that answers requests with paced server-sent
 * events, whole status responses or deliberate faults. The constructor builds the TLS context,
 * opens the listener and starts the threads; accept() then wraps each socket in an HTTP/2 or
 * HTTP/1.1 session. Both kinds of session take their next answer from the shared State and report
 * requests and counts back to it. Each connection has its own strand, so a session's handlers
 * never overlap, while State is touched from several threads and relies on atomics and two
 * mutexes. A session lives as long as a pending handler holds its shared_ptr.
 */
#include "tests/support/h2_upstream.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tests/support/test_certificate.h"

namespace pellora::test_support {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The blank line at the end terminates the server-sent event; a client parsing the stream would
// not dispatch the event without it.
const char* const COMPLETED_EVENT =
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":"
    "{\"id\":\"resp_h2\",\"status\":\"completed\",\"usage\":{\"input_tokens\":10,"
    "\"output_tokens\":50,\"total_tokens\":60},\"output\":[]}}\n\n";

// dump() escapes quotes and line breaks, so any text stays on the single data line. The text d0
// becomes data: {"delta":"d0","type":"response.output_text.delta"} followed by the blank line that
// ends the event.
std::string delta_event(const std::string& text) {
  const nlohmann::json data = {{"type", "response.output_text.delta"}, {"delta", text}};
  return "event: response.output_text.delta\ndata: " + data.dump() + "\n\n";
}

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, which a plain char can hold, hence the detour
  // through unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A plan's count wins when it is 0 or more. 0 is a real choice, giving a stream with only the
// completed event, while -1 falls back to the options.
int deltas_of(const H2Answer& plan, const H2UpstreamOptions& options) {
  return plan.deltas >= 0 ? plan.deltas : options.deltas;
}

int select_h2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
              unsigned int in_length, void*) {
  // Only HTTP/2: a client that cannot speak it is turned away at the handshake.
  if (nghttp2_select_next_protocol(const_cast<unsigned char**>(out), out_length, in, in_length) !=
      1) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

int select_http1(SSL*, const unsigned char** out, unsigned char* out_length,
                 const unsigned char* in, unsigned int in_length, void*) {
  // ALPN wire format is a length byte followed by the name: 8, then the eight characters of
  // http/1.1. sizeof counts the terminating NUL as well, so 1 is taken off to pass 9 bytes. It is
  // static because the selected name may point into it after the callback returned.
  static const unsigned char ours[] = "\x08http/1.1";
  if (SSL_select_next_proto(const_cast<unsigned char**>(out), out_length, ours, sizeof ours - 1, in,
                            in_length) != OPENSSL_NPN_NEGOTIATED) {
    // Without a common protocol the handshake goes on with no ALPN answer instead of failing.
    return SSL_TLSEXT_ERR_NOACK;
  }
  return SSL_TLSEXT_ERR_OK;
}

// What the listener and every session share.
struct State {
  explicit State(H2UpstreamOptions o) : options(std::move(o)) {
    // Filled in once here so that both session kinds can call delta_text without checking for an
    // empty function.
    if (!options.delta_text) options.delta_text = [](int i) { return "d" + std::to_string(i); };
  }

  H2UpstreamOptions options;
  // io, tls and acceptor are optional so that the H2Upstream constructor can build them after
  // State exists and its destructor can tear them down in a chosen order.
  std::optional<asio::io_context> io;
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::string ca_path;
  int port = 0;
  std::atomic<int> connections{0};
  std::atomic<int> answers{0};
  std::atomic<long long> body_bytes{0};
  // Serves both as the index into the script and as the count that request_count() returns.
  std::atomic<int> request_index{0};
  std::atomic<int> resets{0};
  std::atomic<int> closed{0};
  std::atomic<int> completed{0};
  mutable std::mutex requests_lock;
  std::vector<H2Request> requests;
  // Every session that spoke, for hang_up_all(): each one's executor and its hang-up.
  std::mutex sessions_lock;
  std::vector<std::pair<asio::any_io_executor, std::function<void()>>> sessions;

  // Entries stay in the list until the server is destroyed. The hang-ups passed in hold weak
  // pointers, so the entry of a session that has ended does nothing and keeps nothing alive.
  void enlist(asio::any_io_executor executor, std::function<void()> hang_up) {
    std::lock_guard lock(sessions_lock);
    sessions.emplace_back(std::move(executor), std::move(hang_up));
  }

  // The answer for the next request whose headers arrived.
  H2Answer next_answer() {
    // The atomic increment gives each request its own index even when connections run on different
    // threads. With a script of two answers, the third request gets index 2 and therefore the
    // default stream.
    const auto index = static_cast<std::size_t>(request_index++);
    return index < options.script.size() ? options.script[index] : H2Answer::stream();
  }
  void record(const H2Request& request) {
    std::lock_guard lock(requests_lock);
    requests.push_back(request);
  }

  void accept();
};

// One HTTP/2 connection. read() feeds bytes to nghttp2, which calls the static on_ callbacks;
// those submit responses, and flush() then collects the resulting frames through read_body() and
// writes them. Timers add deltas to a stream and call flush() again. nghttp2 does no I/O itself,
// so whatever is submitted stays queued until a flush().
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(State& upstream, tcp::socket socket)
      : _up(upstream), _tls(std::move(socket), *upstream.tls) {}

  ~Session() {
    // Still null when the handshake failed, since begin() creates it.
    if (_h2) nghttp2_session_del(_h2);
  }

  // The handler's shared_ptr is what keeps the session alive. After a failed handshake nothing
  // else holds it, so it is destroyed without being counted as a connection.
  void start() {
    _tls.async_handshake(asio::ssl::stream_base::server,
                         [self = shared_from_this()](const boost::system::error_code& error) {
                           if (!error) self->begin();
                         });
  }

 private:
  // One request and the answer to it. respond() hands nghttp2 a raw pointer to this object for
  // read_body(), so it must stay at its address until on_stream_close() erases it.
  struct Stream {
    Stream(State& upstream, int32_t stream_id, const asio::any_io_executor& executor)
        : up(&upstream), id(stream_id), timer(executor) {}
    State* up;
    int32_t id;
    H2Answer plan;
    H2Request request;
    // Set once the request is in State's list, or when it must never get there; it prevents a
    // second entry.
    bool recorded = false;
    bool reset_pending = false;
    bool is_answer = false;  // the stream of events, not a status answer
    // Body bytes queued by tick() or respond() that nghttp2 has not taken yet.
    std::string pending;
    int sent = 0;
    // Nothing more will be added to pending, so the body ends when pending runs empty.
    bool done = false;
    // read_body() had nothing to give; nghttp2 will not ask again until
    // nghttp2_session_resume_data() is called.
    bool deferred = false;
    asio::steady_timer timer;
  };

  void begin() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::on_stream_close);
    nghttp2_session_server_new(&_h2, callbacks, this);
    // The session keeps its own copy of the callbacks, so this object can go right away.
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, _up.options.max_concurrent_streams}};
    // SETTINGS has to be the first frame a server sends, so it is queued before anything else and
    // goes out with the flush() below.
    nghttp2_submit_settings(_h2, NGHTTP2_FLAG_NONE, settings, 1);
    _number = ++_up.connections;
    // A weak pointer, because the list outlives connections and would otherwise keep every session
    // and its socket until shutdown.
    _up.enlist(_tls.get_executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->hang_up();
    });
    flush();
    read();
  }

  void read() {
    _tls.async_read_some(
        asio::buffer(_in),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
          if (error) return self->close();
          // Hung up: what the client still sends is read and dropped until it closes.
          if (self->_ending) return self->read();
          const auto used = nghttp2_session_mem_recv(
              self->_h2, reinterpret_cast<const uint8_t*>(self->_in.data()), bytes);
          // A negative result is fatal for the connection, for example when the client's bytes are
          // not HTTP/2 at all.
          if (used < 0) return self->close();
          // The callbacks that just ran only queued frames; this sends them. flush() can itself
          // close the socket, hence the check before the next read.
          self->flush();
          if (!self->_socket_closed) self->read();
        });
  }

  // Everything nghttp2 has to send goes out in one write; more is collected meanwhile.
  void flush() {
    // _out must not change while async_write still reads from it. A call during a write is not
    // lost, since the write's handler calls flush() again and picks up what was queued meanwhile.
    if (_writing || _ending) return;
    _out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      const auto size = nghttp2_session_mem_send(_h2, &data);
      if (size < 0) return close();
      if (size == 0) break;
      // The data nghttp2 returns is valid only until the next nghttp2_session_mem_send(), so it is
      // copied.
      _out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    if (_out.empty()) {
      // A reset goes out once the stream's last delta has: nghttp2 would send it first.
      bool reset = false;
      for (auto& [id, stream] : _streams) {
        if (stream->reset_pending && stream->pending.empty()) {
          stream->reset_pending = false;
          // This only queues the frame. The stream leaves _streams through on_stream_close() when
          // the flush() below sends it, so the map does not change during this loop.
          nghttp2_submit_rst_stream(_h2, NGHTTP2_FLAG_NONE, id, stream->plan.reset_code);
          reset = true;
        }
      }
      if (reset) return flush();
      // Reached only with nothing left to write, so a scripted drop happens after the last
      // collected frames went out. The second condition holds once nghttp2 is finished with the
      // connection, such as after a GOAWAY when the remaining streams have closed.
      if (_drop_pending || (!nghttp2_session_want_read(_h2) && !nghttp2_session_want_write(_h2))) {
        hang_up();
      }
      return;
    }
    _writing = true;
    asio::async_write(
        _tls, asio::buffer(_out),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
          self->_writing = false;
          if (error) return self->close();
          self->flush();
        });
  }

  void stop_streams() {
    // Set before the timers are cancelled: cancel() cannot recall a timer handler that is already
    // queued, and that handler checks this flag.
    _ending = true;
    for (auto& [id, stream] : _streams) {
      stream->timer.cancel();
      // Requests cut off before their end are recorded with whatever had arrived.
      if (!stream->recorded) record(*stream);
    }
  }

  // Ends the TCP connection without a word (no GOAWAY, no TLS close): everything written so far
  // reaches the client, then its end of the stream.
  void hang_up() {
    if (_ending) return;
    stop_streams();
    boost::system::error_code ignored;
    // Only the sending side is shut down and read() goes on draining. Closing a socket with unread
    // input can make TCP send a reset, which could cost the client data it has not read yet.
    _tls.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Can follow hang_up() or be reached from both a failed read and a failed write, so
  // _socket_closed makes sure the connection is counted once. Closing the socket also completes
  // pending operations with an error, which releases their hold on the session.
  void close() {
    if (!_ending) stop_streams();
    if (_socket_closed) return;
    _socket_closed = true;
    ++_up.closed;
    boost::system::error_code ignored;
    _tls.lowest_layer().close(ignored);
  }

  void record(Stream& stream) {
    stream.recorded = true;
    stream.request.connection = _number;
    _up.record(stream.request);
  }

  // The result points into name and value, so both must outlive the submit call, which makes its
  // own copy. Passing a temporary string would leave a dangling pointer, which is why respond()
  // keeps its values in locals.
  static nghttp2_nv header(const char* name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.c_str())),
                      std::strlen(name), value.size(), NGHTTP2_NV_FLAG_NONE};
  }

  // Starts the planned answer once the request is complete: a whole status response, an immediate
  // reset, or response headers followed by timed deltas. Frames are only queued here; the flush()
  // after the current read sends them.
  void respond(Stream& stream) {
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &Session::read_body;
    if (stream.plan.kind == H2Answer::Kind::status) {
      const std::string status = std::to_string(stream.plan.status);
      std::vector<nghttp2_nv> headers = {header(":status", status),
                                         header("content-type", stream.plan.content_type)};
      for (const auto& [name, value] : stream.plan.headers) {
        headers.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.c_str())),
                                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.c_str())),
                                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
      }
      stream.pending = stream.plan.body;
      // The whole body is queued at once, so read_body() never defers for it. An empty body gives
      // one call that returns 0 bytes and the end flag.
      stream.done = true;
      nghttp2_submit_response(_h2, stream.id, headers.data(), headers.size(), &provider);
      return;
    }
    // Leaves before the answer counter, so a stream reset in place of its headers does not show up
    // in answers().
    if (stream.plan.reset_after_deltas == 0) {
      nghttp2_submit_rst_stream(_h2, NGHTTP2_FLAG_NONE, stream.id, stream.plan.reset_code);
      return;
    }
    ++_up.answers;
    stream.is_answer = true;
    const std::string status = "200";
    const std::string type = "text/event-stream";
    const nghttp2_nv headers[] = {header(":status", status), header("content-type", type)};
    nghttp2_submit_response(_h2, stream.id, headers, 2, &provider);
    // The headers are still sent first, because flush() acts on the flag only when nothing is left
    // to write. With a stall at 0 no timer is started, so the stream stays open after its headers.
    if (stream.plan.drop_after_deltas == 0) {
      _drop_pending = true;
    } else if (stream.plan.stall_after_deltas != 0) {
      schedule(stream);
    }
  }

  // The handler captures the stream's id and looks it up again, because on_stream_close() may have
  // destroyed the Stream before the handler runs.
  void schedule(Stream& stream) {
    stream.timer.expires_after(_up.options.gap);
    stream.timer.async_wait(
        [self = shared_from_this(), id = stream.id](const boost::system::error_code& error) {
          if (error || self->_ending) return;
          const auto it = self->_streams.find(id);
          if (it != self->_streams.end()) self->tick(*it->second);
        });
  }

  // Queues one event per call. With 3 deltas, the calls at sent 0, 1 and 2 queue d0, d1 and d2,
  // and the fourth sees sent == 3 and queues the completed event. A fault at 2 takes effect in the
  // second call, after d1, and schedules no further tick, so a fault at 3 also suppresses the
  // completed event.
  void tick(Stream& stream) {
    if (stream.sent == deltas_of(stream.plan, _up.options)) {
      stream.pending += COMPLETED_EVENT;
      stream.done = true;
    } else {
      // delta_text runs on a server thread, and connections on different threads may call it at
      // the same time, so the function supplied must allow that.
      stream.pending += delta_event(stream.plan.text_prefix + _up.options.delta_text(stream.sent));
      ++stream.sent;
      if (stream.plan.drop_after_deltas == stream.sent) {
        _drop_pending = true;
      } else if (stream.plan.reset_after_deltas == stream.sent) {
        stream.reset_pending = true;
      } else if (stream.plan.stall_after_deltas != stream.sent) {
        schedule(stream);
      }
    }
    if (stream.deferred) {
      stream.deferred = false;
      nghttp2_session_resume_data(_h2, stream.id);
    }
    flush();
  }

  // nghttp2 calls this from nghttp2_session_mem_send() whenever it can send body bytes for the
  // stream. What does not fit stays in pending: with length 16384 and 20000 bytes queued, the
  // first call takes 16384 and the next 3616.
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buffer, std::size_t length,
                           uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    if (stream.pending.empty() && !stream.done) {
      stream.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t size = std::min(length, stream.pending.size());
    std::memcpy(buffer, stream.pending.data(), size);
    stream.pending.erase(0, size);
    if (stream.is_answer) stream.up->body_bytes += static_cast<long long>(size);
    // The end flag goes with the last bytes, and nghttp2 turns it into END_STREAM. completed
    // therefore rises before the frame is written to the socket.
    if (stream.pending.empty() && stream.done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (stream.is_answer) ++stream.up->completed;
    }
    return static_cast<ssize_t>(size);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    // Trailers arrive as HEADERS too but in another category, so they do not start a second
    // Stream.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->_streams.emplace(
          frame->hd.stream_id,
          std::make_unique<Stream>(self->_up, frame->hd.stream_id, self->_tls.get_executor()));
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       std::size_t name_length, const uint8_t* value, std::size_t value_length,
                       uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    const auto it = self->_streams.find(frame->hd.stream_id);
    if (it == self->_streams.end()) return 0;
    H2Request& request = it->second->request;
    const std::string key(reinterpret_cast<const char*>(name), name_length);
    std::string text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":method") {
      request.method = std::move(text);
    } else if (key == ":path") {
      request.path = std::move(text);
    } else if (key == ":authority") {
      request.authority = std::move(text);
    } else if (!key.starts_with(":")) {
      // Other pseudo-headers such as :scheme are dropped, and a repeated name keeps its last
      // value. Trailer fields land in the same map.
      request.headers[key] = std::move(text);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                           std::size_t length, void* user) {
    auto* self = static_cast<Session*>(user);
    const auto it = self->_streams.find(stream_id);
    if (it != self->_streams.end()) {
      it->second->request.body.append(reinterpret_cast<const char*>(data), length);
    }
    return 0;
  }

  // Runs once a frame is complete, for HEADERS after all its fields went through on_header(). The
  // answer is picked when the headers arrive but given when the request ends, so script order
  // follows the headers and not the bodies.
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM) ++self->_up.resets;
    const auto it = self->_streams.find(frame->hd.stream_id);
    if (it == self->_streams.end()) return 0;
    Stream& stream = *it->second;
    // Past its GOAWAY the connection processes nothing new: the client sends those again.
    if (self->_goaway_last >= 0 && stream.id > self->_goaway_last) {
      stream.recorded = true;  // never processed, so never counted
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream.plan = self->_up.next_answer();
      ++self->_taken;
      if (self->_up.options.goaway_after_streams > 0 &&
          self->_taken == self->_up.options.goaway_after_streams) {
        self->_goaway_last = stream.id;
        nghttp2_submit_goaway(self->_h2, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_NO_ERROR, nullptr,
                              0);
      }
      if (stream.plan.kind == H2Answer::Kind::drop_at_headers) {
        // hang_up() records the request as it stands, possibly without its body.
        self->hang_up();
        return 0;
      }
    }
    // A request without a body ends on its HEADERS frame, others on the last DATA frame or on
    // trailers.
    const bool request_ends =
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (!request_ends || self->_ending) return 0;
    // Recorded before answering, so a client that has seen the answer finds its request in
    // requests().
    self->record(stream);
    self->respond(stream);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<Session*>(user);
    const auto it = self->_streams.find(id);
    if (it != self->_streams.end()) {
      it->second->timer.cancel();
      // Covers streams that ended before their request did, for instance when the client reset
      // them.
      if (!it->second->recorded) self->record(*it->second);
      self->_streams.erase(it);
    }
    return 0;
  }

  State& _up;
  asio::ssl::stream<tcp::socket> _tls;
  nghttp2_session* _h2 = nullptr;
  std::array<char, 16384> _in{};
  std::string _out;
  int _number = 0;
  int _taken = 0;             // requests whose headers arrived on this connection
  int32_t _goaway_last = -1;  // the last stream its GOAWAY let through
  bool _writing = false;
  bool _drop_pending = false;
  bool _ending = false;  // no more frames: hung up or closed
  bool _socket_closed = false;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> _streams;
};

// The same answers over HTTP/1.1 (chunked), one request after another on a connection.
class Http1Session : public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(State& upstream, tcp::socket socket)
      : _up(upstream), _tls(std::move(socket), *upstream.tls), _timer(_tls.get_executor()) {}

  void start() {
    _tls.async_handshake(asio::ssl::stream_base::server,
                         [self = shared_from_this()](const boost::system::error_code& error) {
                           if (error) return;
                           self->_number = ++self->_up.connections;
                           self->_up.enlist(self->_tls.get_executor(),
                                            [weak = self->weak_from_this()] {
                                              if (auto alive = weak.lock()) alive->hang_up();
                                            });
                           self->next_request();
                         });
  }

 private:
  void next_request() {
    _awaiting_request = true;
    // _in may already hold a whole request that came in during the previous answer; waiting for
    // another read first could wait forever.
    if (parse()) return handle();
    read();
  }

  // One read at a time, always one pending: between requests for the next, during an answer
  // (or after hanging up) to notice the client's end, which also keeps the session alive.
  void read() {
    if (_reading || _socket_closed) return;
    _reading = true;
    _tls.async_read_some(
        asio::buffer(_buffer),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
          self->_reading = false;
          if (error) return self->close();
          self->_in.append(self->_buffer.data(), bytes);
          if (self->_awaiting_request && !self->_ending) return self->next_request();
          self->read();
        });
  }

  // Takes one whole request (head and Content-Length body) off the input.
  bool parse() {
    // A hang-up can overtake a write whose continuation is next_request(); this stops it from
    // taking up another request.
    if (_ending) return false;
    const auto head_end = _in.find("\r\n\r\n");
    // Each return of false leaves _in untouched, so parsing starts over when more bytes have come.
    if (head_end == std::string::npos) return false;
    H2Request request;
    std::size_t line_end = _in.find("\r\n");
    const std::string first = _in.substr(0, line_end);
    const auto space = first.find(' ');
    request.method = first.substr(0, space);
    // The path lies between the first and the last space. For GET /v1 HTTP/1.1 these are at 3 and
    // 7, so 3 characters are taken from position 4.
    request.path = first.substr(space + 1, first.rfind(' ') - space - 1);
    // line_end sits on the line break before the next header. The last header's own line break is
    // at head_end, which ends the loop.
    while (line_end < head_end) {
      const std::size_t start = line_end + 2;
      line_end = _in.find("\r\n", start);
      const std::string line = _in.substr(start, line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[lower(line.substr(0, colon))] = value;
    }
    // The lookup inserts an empty entry when Host is missing; the erase removes it either way.
    request.authority = request.headers["host"];
    request.headers.erase("host");
    const auto length = request.headers.count("content-length")
                            ? std::stoul(request.headers["content-length"])
                            : std::size_t{0};
    if (_in.size() < head_end + 4 + length) return false;
    request.body = _in.substr(head_end + 4, length);
    request.connection = _number;
    // Only this request is removed; bytes of a following one stay for the next parse().
    _in.erase(0, head_end + 4 + length);
    _up.record(request);
    return true;
  }

  void handle() {
    _awaiting_request = false;
    // Started after _awaiting_request was cleared, so bytes arriving during the answer are stored
    // without starting another request.
    read();
    _plan = _up.next_answer();
    _sent = 0;
    if (_plan.kind == H2Answer::Kind::drop_at_headers) return hang_up();
    if (_plan.kind == H2Answer::Kind::status) {
      std::string extra;
      for (const auto& [name, value] : _plan.headers) extra += name + ": " + value + "\r\n";
      return write("HTTP/1.1 " + std::to_string(_plan.status) + " Failed\r\nContent-Type: " +
                       _plan.content_type + "\r\n" + extra + "Content-Length: " +
                       std::to_string(_plan.body.size()) + "\r\n\r\n" + _plan.body,
                   [](Http1Session& self) { self.next_request(); });
    }
    ++_up.answers;
    write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
        [](Http1Session& self) { self.after_part(); });
  }

  // After the head or a delta went out: the next part, a fault, or nothing (stalled).
  void after_part() {
    // _sent is 0 after the head, so a fault at 0 strikes before any delta, and the default of -1
    // never matches.
    if (_plan.drop_after_deltas == _sent) return hang_up();
    if (_plan.stall_after_deltas == _sent) return;
    _timer.expires_after(_up.options.gap);
    _timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (!error && !self->_ending) self->tick();
    });
  }

  void tick() {
    const bool last = _sent == deltas_of(_plan, _up.options);
    const std::string event =
        last ? COMPLETED_EVENT : delta_event(_plan.text_prefix + _up.options.delta_text(_sent));
    _up.body_bytes += static_cast<long long>(event.size());
    char size[16];
    // A chunk is its size in hexadecimal, a line break, the data and another line break: an event
    // of 100 bytes starts with 64. A chunk of size 0 ends the body. Only the event itself counts
    // towards body_bytes, not this framing.
    std::snprintf(size, sizeof size, "%zx\r\n", event.size());
    std::string chunk = size + event + "\r\n";
    if (last) {
      // Counted before it is written, as over HTTP/2: the client may read it first.
      ++_up.completed;
      write(chunk + "0\r\n\r\n", [](Http1Session& self) { self.next_request(); });
      return;
    }
    ++_sent;
    write(std::move(chunk), [](Http1Session& self) { self.after_part(); });
  }

  // Keeps the bytes in _out until the write completes, so a new write may start only from the
  // continuation or later. A plain function pointer is enough for that continuation, since the
  // handler holds the session and passes it in.
  void write(std::string bytes, void (*then)(Http1Session&)) {
    _out = std::move(bytes);
    asio::async_write(
        _tls, asio::buffer(_out),
        [self = shared_from_this(), then](const boost::system::error_code& error, std::size_t) {
          if (error) return self->close();
          then(*self);
        });
  }

  void hang_up() {
    if (_ending) return;
    _ending = true;
    _timer.cancel();
    boost::system::error_code ignored;
    _tls.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    read();  // until the client closes
  }

  void close() {
    _ending = true;
    _timer.cancel();
    if (_socket_closed) return;
    _socket_closed = true;
    ++_up.closed;
    boost::system::error_code ignored;
    _tls.lowest_layer().close(ignored);
  }

  State& _up;
  asio::ssl::stream<tcp::socket> _tls;
  asio::steady_timer _timer;
  std::array<char, 16384> _buffer{};
  std::string _in;
  std::string _out;
  H2Answer _plan;
  int _sent = 0;
  int _number = 0;
  bool _reading = false;
  bool _awaiting_request = false;
  bool _ending = false;
  bool _socket_closed = false;
};

void State::accept() {
  // The new socket gets a strand of its own, which its handlers inherit; that is why the sessions
  // need no locks for their own members.
  acceptor->async_accept(asio::make_strand(*io),
                         [this](const boost::system::error_code& error, tcp::socket socket) {
                           if (error == asio::error::operation_aborted) return;
                           if (!error) {
                             boost::system::error_code ignored;
                             // Sends small deltas at once instead of letting TCP hold them back to
                             // merge them, which would blur the gap between events.
                             socket.set_option(tcp::no_delay(true), ignored);
                             if (options.protocol == H2UpstreamProtocol::h2) {
                               std::make_shared<Session>(*this, std::move(socket))->start();
                             } else {
                               std::make_shared<Http1Session>(*this, std::move(socket))->start();
                             }
                           }
                           // Accepts again after other errors too, so one failed connection does
                           // not stop the server.
                           accept();
                         });
}

}  // namespace

// param and code are present as JSON nulls, not left out. The content type keeps its default,
// application/json.
H2Answer H2Answer::error(int status, const std::string& message, const std::string& type) {
  const nlohmann::json body = {
      {"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
  return {.kind = Kind::status, .status = status, .body = body.dump()};
}

struct H2Upstream::Impl : State {
  using State::State;
};

// The order matters: sessions use the TLS context, so it is finished before accepting starts, and
// the first accept is pending before the threads call run(), which would return at once with no
// work.
H2Upstream::H2Upstream(H2UpstreamOptions options)
    : _impl(std::make_unique<Impl>(std::move(options))) {
  Impl& impl = *_impl;
  const TestCertificate identity = make_test_certificate(impl.options.certificate_names);
  impl.ca_path = write_certificate_file(identity, "pellora-h2-ca-");

  impl.tls.emplace(asio::ssl::context::tls_server);
  impl.tls->use_certificate_chain(asio::buffer(identity.certificate));
  impl.tls->use_private_key(asio::buffer(identity.key), asio::ssl::context::pem);
  switch (impl.options.protocol) {
    case H2UpstreamProtocol::h2:
      SSL_CTX_set_alpn_select_cb(impl.tls->native_handle(), &select_h2, nullptr);
      break;
    case H2UpstreamProtocol::http1:
      SSL_CTX_set_alpn_select_cb(impl.tls->native_handle(), &select_http1, nullptr);
      break;
    case H2UpstreamProtocol::http1_without_alpn:
      break;
  }

  impl.io.emplace(impl.options.threads);
  // Port 0 lets the system pick a free port, so several servers can run side by side; the port
  // chosen is read back below.
  impl.acceptor.emplace(*impl.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl.acceptor->listen(asio::socket_base::max_listen_connections);
  impl.port = impl.acceptor->local_endpoint().port();
  impl.accept();
  for (int i = 0; i < std::max(1, impl.options.threads); ++i) {
    impl.threads.emplace_back([&impl] { impl.io->run(); });
  }
}

H2Upstream::~H2Upstream() {
  Impl& impl = *_impl;
  // stop() makes run() return without waiting for open connections. After the joins no other
  // thread uses the state, so the rest needs no locks.
  impl.io->stop();
  for (auto& thread : impl.threads) thread.join();
  // Sessions waiting in handlers go with the loop, before the TLS context they use; the
  // sessions' strands before the loop.
  impl.sessions.clear();
  impl.acceptor.reset();
  impl.io.reset();
  impl.tls.reset();
  ::unlink(impl.ca_path.c_str());
}

int H2Upstream::port() const {
  return _impl->port;
}

std::string H2Upstream::base_url() const {
  return "https://127.0.0.1:" + std::to_string(_impl->port) + "/v1";
}

const std::string& H2Upstream::ca_file() const {
  return _impl->ca_path;
}

int H2Upstream::connections() const {
  return _impl->connections;
}

int H2Upstream::answers() const {
  return _impl->answers;
}

long long H2Upstream::body_bytes_sent() const {
  return _impl->body_bytes;
}

int H2Upstream::request_count() const {
  return _impl->request_index;
}

std::vector<H2Request> H2Upstream::requests() const {
  // Returns a copy made under the lock, because sessions may add requests at any moment.
  std::lock_guard lock(_impl->requests_lock);
  return _impl->requests;
}

int H2Upstream::resets() const {
  return _impl->resets;
}

int H2Upstream::closed_connections() const {
  return _impl->closed;
}

int H2Upstream::completed_streams() const {
  return _impl->completed;
}

// Each hang-up is posted to its session's strand, so it cannot run in the middle of that session's
// other handlers. Must not be called from a server thread, such as from delta_text: the wait would
// block the strand that has to run the hang-up.
void H2Upstream::hang_up_all() {
  std::vector<std::pair<asio::any_io_executor, std::function<void()>>> sessions;
  {
    std::lock_guard lock(_impl->sessions_lock);
    // Copied so the lock is not held while waiting; a session that begins after this point is not
    // included.
    sessions = _impl->sessions;
  }
  std::vector<std::future<void>> done;
  for (auto& [executor, hang_up] : sessions) {
    auto task = std::make_shared<std::packaged_task<void()>>(hang_up);
    done.push_back(task->get_future());
    asio::post(executor, [task] { (*task)(); });
  }
  for (auto& each : done) each.wait();
}

}  // namespace pellora::test_support
