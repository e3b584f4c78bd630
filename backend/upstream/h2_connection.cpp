/*
 * Takes one connection from name lookup through TCP, TLS and ALPN to a running HTTP/2 session,
 * then moves bytes between OpenSSL and nghttp2 until it closes. Socket waits drive it: read()
 * feeds nghttp2, flush() sends what nghttp2 has queued, and settle() afterwards reports readiness
 * and closed streams to the owner, outside nghttp2's callbacks. Every ending goes through
 * close_socket(), which sets _closed; each asynchronous handler holds a reference to the
 * connection and must check that flag before doing anything else with it. Before _ready a failure
 * is reported as connection_failed, afterwards as connection_closed.
 */
#include "backend/upstream/h2_connection.h"

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "backend/upstream/tls_client_context.h"

namespace pellora::backend {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Checked before each piece is added, so a batch can exceed this by the last piece.
constexpr std::size_t WRITE_BATCH_BYTES = 256 * 1024;
constexpr auto IDLE_CLOSE = std::chrono::seconds(60);
// A connection can go silent without closing (a frozen proxy, a lost route, a NAT that forgot
// it): one silent this long while streams wait on it, or reused after such a silence, is asked
// with a PING, and one that does not answer in PING_TIMEOUT is closed, its streams sent again.
constexpr auto PING_AFTER_SILENCE = std::chrono::seconds(3);
constexpr auto PING_TIMEOUT = std::chrono::seconds(3);
// Silence and a missing answer are noticed only on a tick, so a dead connection with streams on it
// is closed roughly 6 to 7 seconds after it was last heard.
constexpr auto WATCH_TICK = std::chrono::milliseconds(500);
// Reads (of up to 64 KB each) one readable connection gets before the loop serves others.
constexpr int MAX_READS_AT_ONCE = 32;

// Relies on the caller having cleared errno and OpenSSL's error queue just before the failed call;
// otherwise an older, unrelated error would be reported.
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

H2Connection::H2Connection(asio::io_context& io, H2Owner& owner,
                           std::shared_ptr<const H2Target> target,
                           std::chrono::milliseconds connect_timeout)
    : _io(io),
      _owner(owner),
      _target(std::move(target)),
      _connect_timeout(connect_timeout),
      _socket(io),
      _resolver(io),
      _timer(io),
      _watch(io) {}

// SSL_set_fd leaves the descriptor with its owner, so SSL_free does not close it; _socket does.
H2Connection::~H2Connection() {
  if (_h2) nghttp2_session_del(_h2);
  if (_ssl) SSL_free(_ssl);
}

// Needs the connection to be owned by a shared_ptr already, because the handlers keep it alive
// through shared_from_this().
void H2Connection::start() {
  auto self = shared_from_this();
  _timer.expires_after(_connect_timeout);
  _timer.async_wait([self](const boost::system::error_code& error) {
    // The test is on _ready and not on the TCP connect, so this one time-out covers the lookup,
    // the connect, the handshake and the start of the session.
    if (error || self->_closed || self->_ready) return;
    self->fail_connect({H2Outcome::Kind::timed_out,
                        "Connection timed out after " +
                            std::to_string(self->_connect_timeout.count()) + " milliseconds"});
  });
  boost::system::error_code not_address;
  const auto address = asio::ip::make_address(_target->host, not_address);
  // A literal address skips the resolver.
  if (!not_address) {
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(std::stoi(_target->port)));
    _socket.async_connect(
        endpoint, [self](const boost::system::error_code& error) { self->on_connected(error); });
    return;
  }
  _resolver.async_resolve(
      _target->host, _target->port,
      [self](const boost::system::error_code& error, const tcp::resolver::results_type& results) {
        // A time-out or abandon() cancels the lookup, which still ends up here with an error; the
        // failure must not be reported a second time.
        if (self->_closed) return;
        if (error) {
          return self->fail_connect(
              {H2Outcome::Kind::failed, "Could not resolve host: " + self->_target->host});
        }
        // IPv4 first: where IPv6 is offered but goes nowhere, a connect waits minutes before
        // the next address is tried (curl races the two instead).
        std::vector<tcp::endpoint> endpoints;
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
  // The system's own check of a peer gone for good, under the PINGs above.
  _socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // A silent peer is given up by the system after about 30 + 3 * 10 = 60 seconds.
  const int idle = 30, interval = 10, count = 3;
  ::setsockopt(_socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(_socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(_socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  // OpenSSL works on the descriptor directly. Without this its calls would block the whole loop
  // instead of returning WANT_READ or WANT_WRITE.
  _socket.non_blocking(true, ignored);
  _ssl = SSL_new(_target->tls.get());
  // The expected host must be set before the handshake, which is when the certificate is checked.
  if (!_ssl || SSL_set_fd(_ssl, _socket.native_handle()) != 1 ||
      !tls_expect_host(_ssl, _target->host)) {
    ERR_clear_error();
    return fail_connect({H2Outcome::Kind::failed, "Could not set up TLS for " + _target->host});
  }
  SSL_set_connect_state(_ssl);
  handshake();
}

// Called again after each wait until OpenSSL finishes or fails. SSL_get_error also looks at the
// thread's error queue, so that is emptied before every attempt.
void H2Connection::handshake() {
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
  const std::string fallback = why == SSL_ERROR_SYSCALL && errno != 0
                                   ? std::string("TLS connect error: ") + std::strerror(errno)
                                   : "TLS connect error: the server ended the handshake";
  fail_connect({H2Outcome::Kind::failed, tls_failure_text(_ssl, fallback)});
}

void H2Connection::on_handshake_done() {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(_ssl, &protocol, &length);
  // When the server chose no protocol the length is 0 and protocol is null, so the length is
  // compared first. The no_http2 outcome makes the origin stop trying, unlike a plain failure.
  if (length != 2 || std::memcmp(protocol, "h2", 2) != 0) {
    return fail_connect({H2Outcome::Kind::no_http2, "The server does not speak HTTP/2."});
  }
  if (!start_session()) {
    return fail_connect({H2Outcome::Kind::failed, "Could not start an HTTP/2 session."});
  }
  _counted.open();
  // Sends the client's opening frames, then reads at once: the server's first bytes may already
  // sit inside OpenSSL, where a wait on the socket would not notice them.
  flush();
  if (!_closed) read();
}

void H2Connection::read() {
  auto self = shared_from_this();
  // Reads until OpenSSL has nothing left, since decrypted bytes it still holds would not make the
  // socket readable again.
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
    // Either a proper TLS close or an end of the stream without one; streams still open are
    // handled by lost() in both cases.
    if (why == SSL_ERROR_ZERO_RETURN || (why == SSL_ERROR_SYSCALL && errno == 0)) {
      return lost("The server closed the connection.");
    }
    return lost(io_failure("Recv failure: ", why));
  }
  if (_closed) return;
  // Send the replies that the read caused, such as window updates, before the owner hears of
  // closed streams; either call may close the connection.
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
  _heard = std::chrono::steady_clock::now();
  // While this is set schedule_flush() does nothing, because nghttp2 must not be asked to send
  // from inside its own callbacks. The flush at the end of read() sends what they queued.
  _receiving = true;
  const auto used = nghttp2_session_mem_recv(_h2, data, size);
  _receiving = false;
  // Only the connection's window is given back here. A stream that holds its answer keeps its own
  // window closed without stalling the others.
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
  if (_closed || !_h2 || _write_waiting) return;
  for (;;) {
    // _out is refilled only once all of it is sent: after a WANT result OpenSSL expects the same
    // bytes again, so they must not change or move.
    if (_out_at == _out.size()) {
      _out.clear();
      _out_at = 0;
      while (_out.size() < WRITE_BATCH_BYTES) {
        const std::uint8_t* data = nullptr;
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
      // Further flushes return early until the socket is writable, so only one such wait is
      // pending at a time.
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

// Reports to the owner what happened inside nghttp2's callbacks. The owner may call back into this
// connection; a nested call returns at once and the loop below picks up any stream closed
// meanwhile.
void H2Connection::settle() {
  if (_settling) return;
  _settling = true;
  // The owner may drop its reference during these calls.
  auto self = shared_from_this();
  if (_just_ready && !_closed) {
    _just_ready = false;
    watch();
    _owner.connection_ready(*this);
  }
  while (!_closed_streams.empty()) {
    auto closed = std::move(_closed_streams);
    _closed_streams.clear();
    for (auto& [stream, code] : closed) judge_close(stream, code);
    // One call for each batch is enough, since the owner fills every free slot it finds.
    if (!_closed) _owner.stream_slot_free(*this);
  }
  _settling = false;
  maybe_idle();
}

void H2Connection::maybe_idle() {
  if (!_ready || _closed || !_streams.empty() || _idle_armed) return;
  _idle_armed = true;
  // Reuses the connect timer, which is no longer needed once the connection is ready; setting it
  // cancels a connect wait still pending.
  _timer.expires_after(IDLE_CLOSE);
  _timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    self->_idle_armed = false;
    if (error || self->_closed) return;
    // A stream may have started since the timer was set. The flag is cleared by now, so a later
    // settle() can arm it again.
    if (!self->_streams.empty()) return;
    nghttp2_session_terminate_session(self->_h2, NGHTTP2_NO_ERROR);
    self->flush();
    // With the GOAWAY sent and no streams left, flush() may itself have gone through lost() and
    // told the owner, who must not be told twice.
    if (self->_closed) return;
    self->close_socket();
    self->_owner.connection_closed(*self);
  });
}

void H2Connection::watch() {
  _watch.expires_after(WATCH_TICK);
  _watch.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    if (error || self->_closed) return;
    const auto now = std::chrono::steady_clock::now();
    // Other traffic does not put this deadline off: it runs for as long as _ping_sent is set.
    if (self->_ping_sent && now - *self->_ping_sent >= PING_TIMEOUT) {
      return self->lost("The connection did not answer a PING in time.");
    }
    if (!self->_ping_sent && !self->_streams.empty() && now - self->_heard >= PING_AFTER_SILENCE) {
      self->ping();
    }
    self->watch();
  });
}

void H2Connection::doubt() {
  if (_closed || !_h2) return;
  _doubted = true;
  ping();
  // A PING already on its way counts: the watch closes the connection if it stays unanswered.
  if (!_ping_sent) _doubted = false;
}

void H2Connection::ping() {
  if (_ping_sent || !_h2 || _closed) return;
  if (nghttp2_submit_ping(_h2, NGHTTP2_FLAG_NONE, nullptr) != 0) return;
  _ping_sent = std::chrono::steady_clock::now();
  schedule_flush();
}

// The owner drops its reference in connection_failed, so self keeps the object alive until this
// returns.
void H2Connection::fail_connect(const H2Outcome& why) {
  if (_closed) return;
  auto self = shared_from_this();
  close_socket();
  _owner.connection_failed(*this, why);
}

// Ends a connection and decides for each stream whether it can be sent again, already has its
// answer, or has failed.
void H2Connection::lost(const std::string& why) {
  if (_closed) return;
  if (!_ready) return fail_connect({H2Outcome::Kind::failed, why});
  auto self = shared_from_this();
  close_socket();
  // Streams that nghttp2 closed but settle() has not yet judged are handled together with those
  // still open.
  auto closed = std::move(_closed_streams);
  _closed_streams.clear();
  for (auto& [id, stream] : _streams) {
    // Cleared for every stream before the first callback, so that a cancel made from one does not
    // try to reset a stream on this dead connection.
    stream->open = false;
    closed.emplace_back(std::move(stream), NGHTTP2_INTERNAL_ERROR);
  }
  _streams.clear();
  for (auto& [stream, code] : closed) {
    // Refused, or above the GOAWAY's last stream: never processed, so it goes on elsewhere.
    const bool unprocessed = stream->status == 0 && !stream->ended && !stream->stopped &&
                             (code == NGHTTP2_REFUSED_STREAM || stream->id > _goaway_last);
    if (unprocessed && !stream->cancelled && stream->refusals < MAX_REFUSALS) {
      ++stream->refusals;
      // Lets go of this connection so that the stream can be given to another one.
      stream->connection.reset();
      stream->id = -1;
      _owner.requeue(stream);
      continue;
    }
    // An answer that is complete, or that the handler stopped, is judged by its own result and not
    // by the loss of the connection.
    if (stream->ended || stream->stopped) {
      judge_close(stream, code);
    } else {
      tell(*stream, {H2Outcome::Kind::failed, why});
    }
  }
  // Must come last: during requeue() the owner still lists this connection and counts it as one
  // being opened. Dropping it now makes the owner dispatch again and open a replacement if one is
  // needed.
  _owner.connection_closed(*this);
}

void H2Connection::close_socket() {
  // Set before the cancels, so that handlers still on their way find it and return.
  _closed = true;
  _timer.cancel();
  _watch.cancel();
  _resolver.cancel();
  boost::system::error_code ignored;
  _socket.close(ignored);
  _counted.close();
}

void H2Connection::abandon() {
  if (_closed) return;
  close_socket();
  // The streams point back here: let them go, or neither would ever be freed.
  _streams.clear();
  _closed_streams.clear();
}

}  // namespace pellora::backend
