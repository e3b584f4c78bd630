/*
 * Drives one TLS connection shared by many HTTP/2 streams: OpenSSL works on a non-blocking socket,
 * nghttp2 does the framing and Asio waits in between. After connecting and the handshake, read
 * feeds bytes to nghttp2, whose callbacks update the streams and hand out data; flush writes what
 * nghttp2 wants sent; settle then reports ended streams and offers free slots to the owner. Ends
 * wait for settle because the callbacks run inside nghttp2. Pending handlers hold a shared_ptr to
 * the connection, and once _closed is set they leave the socket alone.
 */
#include "backend/h2_connection.h"

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "backend/tls_client_context.h"

namespace pellora::backend {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How far a stream may run ahead of its reader: the most a held stream keeps.
constexpr std::int32_t STREAM_WINDOW = 256 * 1024;
// Every stream of the connection together; each stream's own window bounds its share.
constexpr std::int32_t CONNECTION_WINDOW = 64 * 1024 * 1024;
// flush stops collecting once it has this much; the last piece may go beyond it.
constexpr std::size_t WRITE_BATCH_BYTES = 256 * 1024;
constexpr auto IDLE_CLOSE = std::chrono::seconds(60);
constexpr int MAX_REFUSALS = 3;
// Reads (of up to 64 KB each) one readable connection gets before the loop serves others.
constexpr int MAX_READS_AT_ONCE = 32;

// Only borrows both strings: they have to live until nghttp2_submit_request has copied them. The
// casts satisfy the struct's type.
nghttp2_nv header(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Relies on the caller having cleared errno and OpenSSL's error queue before the failed call, so
// that what is found here belongs to that call.
std::string io_failure(const char* what, int ssl_error) {
  if (ssl_error == SSL_ERROR_SYSCALL && errno != 0) return std::string(what) + std::strerror(errno);
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what) + "the connection broke";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + text;
}

}  // namespace

// nghttp2's callbacks: each finds its connection in the session's user data and its stream in
// the stream's.
struct H2Callbacks {
  static H2Connection& of(void* user) { return *static_cast<H2Connection*>(user); }
  static H2StreamState* stream(nghttp2_session* session, std::int32_t id) {
    return static_cast<H2StreamState*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       const std::uint8_t* name, std::size_t name_length, const std::uint8_t* value,
                       std::size_t value_length, std::uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (name_length != 7 || std::memcmp(name, ":status", 7) != 0) return 0;
    H2StreamState* s = stream(session, frame->hd.stream_id);
    if (!s) return 0;
    // Read digit by digit, since the value comes as bytes with a length: "200" gives 2, 20, 200.
    // For anything but a digit, the returned code makes nghttp2 reset this stream and keep the
    // connection.
    int status = 0;
    for (std::size_t i = 0; i < value_length && i < 3; ++i) {
      if (value[i] < '0' || value[i] > '9') return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      status = status * 10 + (value[i] - '0');
    }
    s->status_seen = status;
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    H2Connection& c = of(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        // The server's first SETTINGS frame ends the connecting phase, as its stream limit is
        // known from here on. The same timer later measures idleness.
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && !c._ready) {
          c._ready = true;
          c._just_ready = true;
          c._timer.cancel();
        }
        return 0;
      case NGHTTP2_GOAWAY:
        c._draining = true;
        return 0;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        break;
      default:
        return 0;
    }
    H2StreamState* s = stream(session, frame->hd.stream_id);
    if (!s) return 0;
    // Statuses below 200 are interim answers. With 103 and then 200, the first leaves status at 0
    // and the second overwrites status_seen and is reported. Trailers find status already set, so
    // on_status runs once per attempt.
    if (frame->hd.type == NGHTTP2_HEADERS && s->status == 0 && s->status_seen >= 200) {
      s->status = s->status_seen;
      if (!s->cancelled && s->handlers.on_status) s->handlers.on_status(s->status);
    }
    // A complete answer counts as such even if the stream then closes with an error code, because
    // judge_close looks at this flag first.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->ended = true;
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t size, void* user) {
    H2Connection& c = of(user);
    // The connection's window is given back at once: one held stream must not stop the others.
    c._unconsumed += size;
    H2StreamState* s = stream(session, id);
    if (!s || s->cancelled || s->stopped) {
      // Nobody will read these bytes, so they count as consumed at once.
      nghttp2_session_consume_stream(session, id, size);
      return 0;
    }
    const char* bytes = reinterpret_cast<const char*>(data);
    if (s->held) {
      // The reader later gets everything as one block: holding 100 bytes while 50 more arrive
      // leads to a single call with 150.
      s->pending.append(bytes, size);
      return 0;
    }
    const std::size_t taken = s->handlers.on_data(bytes, size);
    // The reader may cancel from inside on_data; what it returned then no longer matters.
    if (s->cancelled) return 0;
    if (taken == size) {
      nghttp2_session_consume_stream(session, id, size);
    } else if (taken == H2_HOLD) {
      s->held = true;
      s->pending.assign(bytes, size);
    } else {
      c.stop_stream(*s);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    H2Connection& c = of(user);
    const auto it = c._streams.find(id);
    if (it == c._streams.end()) return 0;
    auto closed = std::move(it->second);
    c._streams.erase(it);
    // Keeps stop_stream, reset and deliver_held from using the id of a closed stream.
    closed->open = false;
    // Judged once nghttp2 has returned: telling the caller may start other work.
    c._closed_streams.emplace_back(std::move(closed), code);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<H2StreamState*>(source->ptr);
    const std::string& body = *s.request.body;
    // Called until the body is out. With 40000 bytes and room for 16384 each time, the calls copy
    // 16384, 16384 and 7232, and the last sets EOF, which ends the request.
    const std::size_t size = std::min(length, body.size() - s.body_sent);
    std::memcpy(buffer, body.data() + s.body_sent, size);
    s.body_sent += size;
    if (s.body_sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(size);
  }
};

H2Connection::H2Connection(asio::io_context& io, H2Owner& owner,
                           std::shared_ptr<const H2Target> target,
                           std::chrono::milliseconds connect_timeout)
    : _io(io),
      _owner(owner),
      _target(std::move(target)),
      _connect_timeout(connect_timeout),
      _socket(io),
      _resolver(io),
      _timer(io) {}

H2Connection::~H2Connection() {
  if (_h2) nghttp2_session_del(_h2);
  if (_ssl) SSL_free(_ssl);
}

void H2Connection::start() {
  auto self = shared_from_this();
  // One time limit covers the name lookup, the connect, the TLS handshake and the wait for the
  // server's SETTINGS.
  _timer.expires_after(_connect_timeout);
  _timer.async_wait([self](const boost::system::error_code& error) {
    // The expiry may already be queued when the timer is cancelled, hence the look at _ready.
    if (error || self->_closed || self->_ready) return;
    self->fail_connect({H2Outcome::Kind::timed_out,
                        "Connection timed out after " +
                            std::to_string(self->_connect_timeout.count()) + " milliseconds"});
  });
  boost::system::error_code not_address;
  const auto address = asio::ip::make_address(_target->host, not_address);
  if (!not_address) {
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(std::stoi(_target->port)));
    _socket.async_connect(
        endpoint, [self](const boost::system::error_code& error) { self->on_connected(error); });
    return;
  }
  _resolver.async_resolve(
      _target->host, _target->port,
      [self](const boost::system::error_code& error, const tcp::resolver::results_type& results) {
        if (self->_closed) return;
        if (error) {
          return self->fail_connect(
              {H2Outcome::Kind::failed, "Could not resolve host: " + self->_target->host});
        }
        // IPv4 first: where IPv6 is offered but goes nowhere, a connect waits minutes before
        // the next address is tried (curl races the two instead).
        std::vector<tcp::endpoint> endpoints;
        // Two passes keep the resolver's order within each address family.
        for (const auto& entry : results) {
          if (entry.endpoint().address().is_v4()) endpoints.push_back(entry.endpoint());
        }
        for (const auto& entry : results) {
          if (!entry.endpoint().address().is_v4()) endpoints.push_back(entry.endpoint());
        }
        asio::async_connect(self->_socket, endpoints,
                            [self](const boost::system::error_code& error, const tcp::endpoint&) {
                              self->on_connected(error);
                            });
      });
}

void H2Connection::on_connected(const boost::system::error_code& error) {
  if (_closed) return;
  if (error) {
    return fail_connect({H2Outcome::Kind::failed, "Failed to connect to " + _target->host +
                                                      " port " + _target->port + ": " +
                                                      error.message()});
  }
  boost::system::error_code ignored;
  _socket.set_option(tcp::no_delay(true), ignored);
  // OpenSSL reads and writes the descriptor itself from here on, and Asio only waits for
  // readiness. On a blocking socket, SSL_read would stall the whole loop.
  _socket.non_blocking(true, ignored);
  _ssl = SSL_new(_target->tls.get());
  if (!_ssl || SSL_set_fd(_ssl, _socket.native_handle()) != 1 ||
      !tls_expect_host(_ssl, _target->host)) {
    ERR_clear_error();
    return fail_connect({H2Outcome::Kind::failed, "Could not set up TLS for " + _target->host});
  }
  SSL_set_connect_state(_ssl);
  handshake();
}

// Goes as far as it can without waiting, then waits for the direction OpenSSL names and calls
// itself again until the handshake is done or has failed.
void H2Connection::handshake() {
  // SSL_get_error also looks at the thread's error queue, which the connections on this loop
  // share, so leftovers from another one would spoil the verdict.
  ERR_clear_error();
  errno = 0;
  const int result = SSL_do_handshake(_ssl);
  if (result == 1) return on_handshake_done();
  const int why = SSL_get_error(_ssl, result);
  if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
    auto self = shared_from_this();
    _socket.async_wait(
        why == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
        [self](const boost::system::error_code& error) {
          if (self->_closed) return;
          if (error) {
            return self->fail_connect(
                {H2Outcome::Kind::failed, "TLS connect error: " + error.message()});
          }
          self->handshake();
        });
    return;
  }
  // Built before tls_failure_text is called, as further calls could change errno.
  const std::string fallback = why == SSL_ERROR_SYSCALL && errno != 0
                                   ? std::string("TLS connect error: ") + std::strerror(errno)
                                   : "TLS connect error: the server ended the handshake";
  fail_connect({H2Outcome::Kind::failed, tls_failure_text(_ssl, fallback)});
}

void H2Connection::on_handshake_done() {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(_ssl, &protocol, &length);
  // The protocol name has no terminating zero, so its length is compared too. A server that chose
  // nothing gives length 0 and ends up here as well.
  if (length != 2 || std::memcmp(protocol, "h2", 2) != 0) {
    return fail_connect({H2Outcome::Kind::no_http2, "The server does not speak HTTP/2."});
  }
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Callbacks::on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Windows are given back as the reader takes the data: that is the back-pressure.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // The session keeps this as a plain pointer, which stays valid because the destructor deletes
  // the session. Callbacks and options are copied, so both can be freed right after.
  const int made = nghttp2_session_client_new2(&_h2, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) {
    _h2 = nullptr;
    return fail_connect({H2Outcome::Kind::failed, "Could not start an HTTP/2 session."});
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(STREAM_WINDOW)}};
  nghttp2_submit_settings(_h2, NGHTTP2_FLAG_NONE, settings, 2);
  // The SETTINGS value applies to streams only; the connection's own window has to be raised
  // separately.
  nghttp2_session_set_local_window_size(_h2, NGHTTP2_FLAG_NONE, 0, CONNECTION_WINDOW);
  flush();
  // flush can already have found the connection broken and closed it.
  if (!_closed) read();
}

bool H2Connection::can_take() const {
  if (!_ready || _closed || _draining || !_h2) return false;
  const std::uint32_t limit =
      nghttp2_session_get_remote_settings(_h2, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  // With a limit of 100, 99 open streams leave room for one more and 100 leave none.
  return _streams.size() < limit;
}

void H2Connection::submit(std::shared_ptr<H2StreamState> s) {
  static const std::string method = ":method", post = "POST", scheme = ":scheme", https = "https",
                           authority = ":authority", path = ":path", length = "content-length";
  // Without a body the length is 0 and no provider is passed, so the request ends with its
  // headers. The text needs a name here because the header entry only points to it.
  const std::string body_length = std::to_string(s->request.body ? s->request.body->size() : 0);
  std::vector<nghttp2_nv> headers;
  headers.reserve(5 + s->request.headers.size());
  // HTTP/2 requires the names that begin with a colon to come before the ordinary headers.
  headers.push_back(header(method, post));
  headers.push_back(header(scheme, https));
  headers.push_back(header(authority, _target->authority));
  headers.push_back(header(path, s->path));
  for (const auto& [name, value] : s->request.headers) {
    headers.push_back(header(name, value));
    // The key never enters the compression table, where the size of a guess could test it.
    if (name == "authorization") headers.back().flags = NGHTTP2_NV_FLAG_NO_INDEX;
  }
  headers.push_back(header(length, body_length));

  nghttp2_data_provider provider{};
  provider.source.ptr = s.get();
  provider.read_callback = &H2Callbacks::read_body;
  // A refused stream can be submitted a second time, so progress from the earlier attempt is wiped
  // and the body is sent from its start.
  s->body_sent = 0;
  s->status_seen = 0;
  s->ended = false;
  // nghttp2 keeps only the plain pointer to the stream; the entry in _streams keeps the object
  // alive until the stream closes.
  const std::int32_t id = nghttp2_submit_request(_h2, nullptr, headers.data(), headers.size(),
                                                 s->request.body ? &provider : nullptr, s.get());
  if (id < 0) {
    // No stream ids left (or no memory): this connection takes no more; the stream goes elsewhere.
    _draining = true;
    // Posted, so that the owner is not called back from inside its own call to submit.
    asio::post(_io, [self = shared_from_this(), s] {
      if (!self->_closed && !s->cancelled) self->_owner.requeue(s);
    });
    return;
  }
  s->id = id;
  s->open = true;
  // The stream and the connection now keep each other alive until the entry leaves _streams.
  s->connection = shared_from_this();
  _streams.emplace(id, std::move(s));
  schedule_flush();
}

// Several calls before the loop's next turn lead to one delivery. The weak pointer lets a stream
// that was dropped meanwhile go without one.
void H2Connection::resume(const std::shared_ptr<H2StreamState>& s) {
  if (!s->held || s->resume_posted) return;
  s->resume_posted = true;
  asio::post(_io, [self = shared_from_this(), weak = std::weak_ptr<H2StreamState>(s)] {
    if (auto stream = weak.lock()) self->deliver_held(*stream);
  });
}

void H2Connection::deliver_held(H2StreamState& s) {
  s.resume_posted = false;
  if (s.cancelled || !s.held) return;
  s.held = false;
  std::string piece;
  // Taken out before the call so that the state is clean for on_data. If the reader holds again,
  // the same block is put back unchanged.
  piece.swap(s.pending);
  const std::size_t taken = s.handlers.on_data(piece.data(), piece.size());
  if (s.cancelled) return;
  if (taken == H2_HOLD) {
    s.held = true;
    s.pending.swap(piece);
    return;
  }
  if (taken != piece.size()) {
    stop_stream(s);
  } else if (s.open && _h2 && !_closed) {
    // The server gets the room back only now that the reader has taken the block. A closed stream
    // has no window left to open.
    nghttp2_session_consume_stream(_h2, s.id, piece.size());
    schedule_flush();
  }
  // The stream ended while the reader was holding, and tell left the outcome here. It is reported
  // once the block has been dealt with, as a failure if the reader has just refused it.
  if (s.outcome_after_pending && !s.open) {
    H2Outcome outcome = std::move(*s.outcome_after_pending);
    s.outcome_after_pending.reset();
    if (s.stopped) outcome = {H2Outcome::Kind::failed, "The reader ended the stream."};
    tell(s, outcome);
  }
}

// Used when the reader returns an unexpected size: the stream is reset but its end is still
// reported, as failed. reset, by contrast, marks it cancelled, which silences every later
// callback.
void H2Connection::stop_stream(H2StreamState& s) {
  s.stopped = true;
  if (!s.open || !_h2 || _closed) return;
  nghttp2_submit_rst_stream(_h2, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
  schedule_flush();
}

void H2Connection::reset(H2StreamState& s) {
  s.cancelled = true;
  if (!s.open || !_h2 || _closed) return;
  nghttp2_submit_rst_stream(_h2, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
  schedule_flush();
}

void H2Connection::read() {
  auto self = shared_from_this();
  // Reads until OpenSSL has nothing more, because it may hold decrypted bytes that a wait on the
  // socket would not notice.
  for (int reads = 0; !_closed; ++reads) {
    if (reads == MAX_READS_AT_ONCE) {
      // Still more to read: the loop's other connections get their turn first.
      flush();
      settle();
      if (!_closed) asio::post(_io, [self] { self->read(); });
      return;
    }
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(_ssl, _in.data(), static_cast<int>(_in.size()));
    if (n > 0) {
      receive(reinterpret_cast<const std::uint8_t*>(_in.data()), static_cast<std::size_t>(n));
      continue;
    }
    const int why = SSL_get_error(_ssl, n);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) break;
    // A system error with errno still 0 means the peer closed without TLS's closing message. This
    // works only because errno was cleared before the read.
    if (why == SSL_ERROR_ZERO_RETURN || (why == SSL_ERROR_SYSCALL && errno == 0)) {
      return lost("The server closed the connection.");
    }
    return lost(io_failure("Recv failure: ", why));
  }
  if (_closed) return;
  // Window updates and resets caused by the received data go out first; settle may then start new
  // streams. Either call can close the connection, so _closed is checked again before waiting.
  flush();
  settle();
  if (_closed) return;
  _socket.async_wait(tcp::socket::wait_read, [self](const boost::system::error_code& error) {
    if (self->_closed) return;
    if (error) return self->lost("Recv failure: " + error.message());
    self->read();
  });
}

void H2Connection::receive(const std::uint8_t* data, std::size_t size) {
  _receiving = true;
  const auto used = nghttp2_session_mem_recv(_h2, data, size);
  _receiving = false;
  // Gives back in one call what the data callbacks counted, after nghttp2 has returned.
  if (_unconsumed > 0) {
    nghttp2_session_consume_connection(_h2, _unconsumed);
    _unconsumed = 0;
  }
  if (used < 0) {
    lost(std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(used)));
  }
}

void H2Connection::schedule_flush() {
  // Inside a read the flush follows anyway; elsewhere one posted flush serves every change.
  if (_receiving || _flush_posted || _closed) return;
  _flush_posted = true;
  asio::post(_io, [self = shared_from_this()] {
    self->_flush_posted = false;
    self->flush();
    self->settle();
  });
}

void H2Connection::flush() {
  // While a write waits for the socket, the wait's handler carries on, and whatever is queued
  // meanwhile goes out then.
  if (_closed || !_h2 || _write_waiting) return;
  for (;;) {
    // nghttp2 regards the collected bytes as sent, so all of them must go out before more are
    // fetched. _out stays unchanged until then, as OpenSSL expects the same data when a write is
    // repeated.
    if (_out_at == _out.size()) {
      _out.clear();
      _out_at = 0;
      while (_out.size() < WRITE_BATCH_BYTES) {
        const std::uint8_t* data = nullptr;
        // The returned memory is valid only until the next call, so it is copied into _out.
        const auto size = nghttp2_session_mem_send(_h2, &data);
        if (size < 0)
          return lost(std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(size)));
        if (size == 0) break;
        _out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
      }
      if (_out.empty()) break;
    }
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(_ssl, _out.data() + _out_at, static_cast<int>(_out.size() - _out_at));
    if (n > 0) {
      _out_at += static_cast<std::size_t>(n);
      continue;
    }
    const int why = SSL_get_error(_ssl, n);
    if (why == SSL_ERROR_WANT_WRITE) {
      _write_waiting = true;
      _socket.async_wait(tcp::socket::wait_write,
                         [self = shared_from_this()](const boost::system::error_code& error) {
                           self->_write_waiting = false;
                           if (self->_closed) return;
                           if (error) return self->lost("Send failure: " + error.message());
                           self->flush();
                           self->settle();
                         });
      return;
    }
    if (why == SSL_ERROR_WANT_READ) return;  // the read that follows goes on
    return lost(io_failure("Send failure: ", why));
  }
  // After a GOAWAY with every stream done, the session has nothing left to do.
  if (!nghttp2_session_want_read(_h2) && !nghttp2_session_want_write(_h2)) {
    lost("The server ended the connection.");
  }
}

void H2Connection::settle() {
  // The owner's or a reader's callback may lead back here. The nested call returns at once, and
  // the outer loop picks up whatever closed in the meantime.
  if (_settling) return;
  _settling = true;
  // Callbacks may drop the last other reference to this connection.
  auto self = shared_from_this();
  if (_just_ready && !_closed) {
    _just_ready = false;
    _owner.connection_ready(*this);
  }
  while (!_closed_streams.empty()) {
    // Moved out first, since a callback can cause further closes that append to the list during
    // the loop.
    auto closed = std::move(_closed_streams);
    _closed_streams.clear();
    for (auto& [stream, code] : closed) judge_close(stream, code);
    if (!_closed) _owner.stream_slot_free(*this);
  }
  _settling = false;
  maybe_idle();
}

// The order of the checks decides: a cancelled stream stays silent, a stopped one has failed even
// if the answer was complete, and only then do the end flag and the code count.
void H2Connection::judge_close(const std::shared_ptr<H2StreamState>& s, std::uint32_t code) {
  if (s->cancelled) return;
  if (s->stopped) return tell(*s, {H2Outcome::Kind::failed, "The reader ended the stream."});
  if (s->ended) return tell(*s, {H2Outcome::Kind::complete, {}});
  // Refusals found at 0, 1 and 2 send the stream again; a fourth finds 3 and is reported as
  // failed. Once a status has been passed on, a stream is not repeated.
  if (code == NGHTTP2_REFUSED_STREAM && s->status == 0 && s->refusals < MAX_REFUSALS) {
    // The server did not process it (a GOAWAY, or its stream limit): safe to send again.
    ++s->refusals;
    s->connection.reset();
    s->id = -1;
    if (!_closed) return _owner.requeue(s);
  }
  tell(*s, {H2Outcome::Kind::failed,
            "HTTP/2 stream " + std::to_string(s->id) + " was not closed cleanly: " +
                nghttp2_http2_strerror(code) + " (err " + std::to_string(code) + ")"});
}

// finished ensures a single on_close, whichever path gets here first.
void H2Connection::tell(H2StreamState& s, const H2Outcome& outcome) {
  if (s.cancelled || s.finished) return;
  // What the reader holds comes first; the end follows once it has taken it.
  if (s.held && !s.pending.empty()) {
    s.outcome_after_pending = outcome;
    return;
  }
  s.finished = true;
  if (s.handlers.on_close) s.handlers.on_close(outcome);
}

// The wait is armed once and not restarted by new streams. If it was set at second 0 and a stream
// runs from 30 to 40, the connection still closes at 60; if a stream is open at 60, the wait is
// armed again after it ends.
void H2Connection::maybe_idle() {
  if (!_ready || _closed || !_streams.empty() || _idle_armed) return;
  _idle_armed = true;
  _timer.expires_after(IDLE_CLOSE);
  _timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    self->_idle_armed = false;
    if (error || self->_closed) return;
    if (!self->_streams.empty()) return;
    nghttp2_session_terminate_session(self->_h2, NGHTTP2_NO_ERROR);
    self->flush();
    // With the GOAWAY sent, flush can find the session finished and close through lost, which
    // already tells the owner. Without this check, connection_closed would be called twice.
    if (self->_closed) return;
    self->close_socket();
    self->_owner.connection_closed(*self);
  });
}

void H2Connection::fail_connect(const H2Outcome& why) {
  if (_closed) return;
  // The owner may let go of the connection in connection_failed, so this reference keeps it alive
  // until the call returns.
  auto self = shared_from_this();
  close_socket();
  _owner.connection_failed(*this, why);
}

void H2Connection::lost(const std::string& why) {
  if (_closed) return;
  // Before the server's SETTINGS no stream was submitted, so the owner hears of a failed connect
  // instead of a lost connection.
  if (!_ready) return fail_connect({H2Outcome::Kind::failed, why});
  auto self = shared_from_this();
  close_socket();
  auto closed = std::move(_closed_streams);
  _closed_streams.clear();
  // Open streams join those already closed but not yet reported, and both lists are emptied before
  // the first callback, so code called from there finds no half-cleared state.
  for (auto& [id, stream] : _streams) {
    stream->open = false;
    closed.emplace_back(std::move(stream), NGHTTP2_INTERNAL_ERROR);
  }
  _streams.clear();
  for (auto& [stream, code] : closed) {
    // A stream whose end was already settled keeps its own outcome; the others fail with the
    // reason for the loss.
    if (stream->ended || stream->stopped) {
      judge_close(stream, code);
    } else {
      tell(*stream, {H2Outcome::Kind::failed, why});
    }
  }
  _owner.connection_closed(*this);
}

void H2Connection::close_socket() {
  // Set first: the cancelled waits still run their handlers later from the loop, and those must
  // find the flag.
  _closed = true;
  _timer.cancel();
  _resolver.cancel();
  boost::system::error_code ignored;
  _socket.close(ignored);
}

// Unlike lost, tells neither the streams' handlers nor the owner.
void H2Connection::abandon() {
  if (_closed) return;
  close_socket();
  // The streams point back here: let them go, or neither would ever be freed.
  _streams.clear();
  _closed_streams.clear();
}

}  // namespace pellora::backend
