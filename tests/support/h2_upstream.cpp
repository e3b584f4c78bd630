#include "tests/support/h2_upstream.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

const char* const COMPLETED_EVENT =
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":"
    "{\"id\":\"resp_h2\",\"status\":\"completed\",\"usage\":{\"input_tokens\":10,"
    "\"output_tokens\":50,\"total_tokens\":60},\"output\":[]}}\n\n";

std::string delta_event(const std::string& text) {
  const nlohmann::json data = {{"type", "response.output_text.delta"}, {"delta", text}};
  return "event: response.output_text.delta\ndata: " + data.dump() + "\n\n";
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

// What the listener and every session share.
struct State {
  explicit State(H2UpstreamOptions o) : options(std::move(o)) {
    if (!options.delta_text) options.delta_text = [](int i) { return "d" + std::to_string(i); };
  }

  H2UpstreamOptions options;
  std::optional<asio::io_context> io;
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::string ca_path;
  int port = 0;
  std::atomic<int> connections{0};
  std::atomic<int> answers{0};
  std::atomic<long long> body_bytes{0};

  void accept();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(State& upstream, tcp::socket socket)
      : _up(upstream), _tls(std::move(socket), *upstream.tls) {}

  ~Session() {
    if (_h2) nghttp2_session_del(_h2);
  }

  void start() {
    _tls.async_handshake(asio::ssl::stream_base::server,
                         [self = shared_from_this()](const boost::system::error_code& error) {
                           if (!error) self->begin();
                         });
  }

 private:
  struct Stream {
    Stream(State& upstream, int32_t stream_id, const asio::any_io_executor& executor)
        : up(&upstream), id(stream_id), timer(executor) {}
    State* up;
    int32_t id;
    std::string pending;
    int sent = 0;
    bool done = false;
    bool deferred = false;
    asio::steady_timer timer;
  };

  void begin() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::on_stream_close);
    nghttp2_session_server_new(&_h2, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, _up.options.max_concurrent_streams}};
    nghttp2_submit_settings(_h2, NGHTTP2_FLAG_NONE, settings, 1);
    ++_up.connections;
    flush();
    read();
  }

  void read() {
    _tls.async_read_some(
        asio::buffer(_in),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
          if (error) return self->close();
          const auto used = nghttp2_session_mem_recv(
              self->_h2, reinterpret_cast<const uint8_t*>(self->_in.data()), bytes);
          if (used < 0) return self->close();
          self->flush();
          if (!self->_closed) self->read();
        });
  }

  // Everything nghttp2 has to send goes out in one write; more is collected meanwhile.
  void flush() {
    if (_writing || _closed) return;
    _out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      const auto size = nghttp2_session_mem_send(_h2, &data);
      if (size < 0) return close();
      if (size == 0) break;
      _out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    if (_out.empty()) {
      if (!nghttp2_session_want_read(_h2) && !nghttp2_session_want_write(_h2)) close();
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

  void close() {
    if (_closed) return;
    _closed = true;
    for (auto& [id, stream] : _streams) stream->timer.cancel();
    boost::system::error_code ignored;
    _tls.lowest_layer().close(ignored);
  }

  void respond(Stream& stream) {
    ++_up.answers;
    const auto header = [](const char* name, const char* value) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value)), std::strlen(name),
                        std::strlen(value), NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv headers[] = {header(":status", "200"),
                                  header("content-type", "text/event-stream")};
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &Session::read_body;
    nghttp2_submit_response(_h2, stream.id, headers, 2, &provider);
    schedule(stream);
  }

  void schedule(Stream& stream) {
    stream.timer.expires_after(_up.options.gap);
    stream.timer.async_wait(
        [self = shared_from_this(), id = stream.id](const boost::system::error_code& error) {
          if (error || self->_closed) return;
          const auto it = self->_streams.find(id);
          if (it != self->_streams.end()) self->tick(*it->second);
        });
  }

  void tick(Stream& stream) {
    if (stream.sent == _up.options.deltas) {
      stream.pending += COMPLETED_EVENT;
      stream.done = true;
    } else {
      stream.pending += delta_event(_up.options.delta_text(stream.sent));
      ++stream.sent;
      schedule(stream);
    }
    if (stream.deferred) {
      stream.deferred = false;
      nghttp2_session_resume_data(_h2, stream.id);
    }
    flush();
  }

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
    stream.up->body_bytes += static_cast<long long>(size);
    if (stream.pending.empty() && stream.done) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(size);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->_streams.emplace(
          frame->hd.stream_id,
          std::make_unique<Stream>(self->_up, frame->hd.stream_id, self->_tls.get_executor()));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    const bool request_ends =
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (!request_ends) return 0;
    const auto it = self->_streams.find(frame->hd.stream_id);
    if (it != self->_streams.end()) self->respond(*it->second);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<Session*>(user);
    const auto it = self->_streams.find(id);
    if (it != self->_streams.end()) {
      it->second->timer.cancel();
      self->_streams.erase(it);
    }
    return 0;
  }

  State& _up;
  asio::ssl::stream<tcp::socket> _tls;
  nghttp2_session* _h2 = nullptr;
  std::array<char, 16384> _in{};
  std::string _out;
  bool _writing = false;
  bool _closed = false;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> _streams;
};

void State::accept() {
  acceptor->async_accept(asio::make_strand(*io),
                         [this](const boost::system::error_code& error, tcp::socket socket) {
                           if (error == asio::error::operation_aborted) return;
                           if (!error) {
                             boost::system::error_code ignored;
                             socket.set_option(tcp::no_delay(true), ignored);
                             std::make_shared<Session>(*this, std::move(socket))->start();
                           }
                           accept();
                         });
}

}  // namespace

struct H2Upstream::Impl : State {
  using State::State;
};

H2Upstream::H2Upstream(H2UpstreamOptions options)
    : _impl(std::make_unique<Impl>(std::move(options))) {
  Impl& impl = *_impl;
  const TestCertificate identity = make_test_certificate();
  impl.ca_path = write_certificate_file(identity, "pellora-h2-ca-");

  impl.tls.emplace(asio::ssl::context::tls_server);
  impl.tls->use_certificate_chain(asio::buffer(identity.certificate));
  impl.tls->use_private_key(asio::buffer(identity.key), asio::ssl::context::pem);
  SSL_CTX_set_alpn_select_cb(impl.tls->native_handle(), &select_h2, nullptr);

  impl.io.emplace(impl.options.threads);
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
  impl.io->stop();
  for (auto& thread : impl.threads) thread.join();
  // Sessions waiting in handlers go with the loop, before the TLS context they use.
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

}  // namespace pellora::test_support
