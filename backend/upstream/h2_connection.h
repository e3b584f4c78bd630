#pragma once
// One TLS connection that speaks HTTP/2 to an upstream origin (inside H2Client): the connect
// with its time-out, the handshake (certificate, name, ALPN), nghttp2's framing with flow control
// by hand, and the streams opened on it. Everything happens on its loop's thread.
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/metrics/upstream_metrics.h"
#include "backend/upstream/h2_exchange.h"

struct nghttp2_session;

namespace pellora::backend {

// A refused stream was never processed, so sending it again costs no retry; this only stops a
// server that refuses everything from keeping a stream forever.
inline constexpr int MAX_REFUSALS = 1000;
// A connection silent this long is asked with a PING before it takes a new stream.
inline constexpr std::chrono::seconds H2_IDLE_PING_AFTER{2};

struct H2Target {
  std::string host;  // for DNS, the certificate's name and SNI (an IPv6 address unbracketed)
  std::string port;
  std::string authority;  // the requests' :authority
  std::shared_ptr<SSL_CTX> tls;
};

class H2Connection;

// One exchange from its request to its close, shared by the caller's handle and the connection.
struct H2StreamState {
  H2Request request;
  std::string path;  // the request's :path
  H2Handlers handlers;
  std::shared_ptr<H2Connection> connection;  // the one it runs (or ran) on
  std::int32_t id = -1;
  int status_seen = 0;  // :status of the header block being read
  int status = 0;       // the final status, once told
  std::size_t body_sent = 0;
  int refusals = 0;
  bool open = false;   // a stream on `connection`
  bool ended = false;  // the server ended its side: the whole answer is here
  bool held = false;   // on_data holds `pending`
  bool resume_posted = false;
  bool stopped = false;    // on_data ended it
  bool cancelled = false;  // the caller ended it: nothing more is told
  bool finished = false;   // on_close was told
  std::string pending;     // held answer bytes whose window is not given back yet
  std::optional<H2Outcome> outcome_after_pending;
};

// What a connection tells the origin that owns it.
class H2Owner {
 public:
  virtual ~H2Owner() = default;
  virtual void connection_ready(H2Connection& connection) = 0;  // it may take streams
  // It never became ready and is gone.
  virtual void connection_failed(H2Connection& connection, const H2Outcome& why) = 0;
  virtual void connection_closed(H2Connection& connection) = 0;  // it was ready and is gone
  virtual void stream_slot_free(H2Connection& connection) = 0;
  // Refused by the server before any of it was processed: to be sent again elsewhere.
  virtual void requeue(std::shared_ptr<H2StreamState> stream) = 0;
  // The server said GOAWAY after it had taken `streams` requests on the connection.
  virtual void went_away_after(std::size_t streams) = 0;
  // The most requests to put on one connection (0: no limit learnt).
  virtual std::size_t stream_budget() const = 0;
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(boost::asio::io_context& io, H2Owner& owner, std::shared_ptr<const H2Target> target,
               std::chrono::milliseconds connect_timeout);
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  void start();
  bool ready() const { return _ready && !_closed; }
  // Ready, not going away, and below the server's limit of concurrent streams.
  bool can_take() const;
  void submit(std::shared_ptr<H2StreamState> stream);
  void resume(const std::shared_ptr<H2StreamState>& stream);
  void reset(H2StreamState& stream);  // the caller's cancel
  // One of its streams went silent: ask with a PING, and take no new stream until it answers.
  void doubt();
  void abandon();                     // closes at once, telling nobody

 private:
  friend struct H2Callbacks;

  void on_connected(const boost::system::error_code& error);
  void handshake();
  void on_handshake_done();
  bool start_session();
  void read();
  void receive(const std::uint8_t* data, std::size_t size);
  void flush();
  void schedule_flush();
  void settle();
  void judge_close(const std::shared_ptr<H2StreamState>& stream, std::uint32_t code);
  void tell(H2StreamState& stream, const H2Outcome& outcome);
  void deliver_held(H2StreamState& stream);
  void stop_stream(H2StreamState& stream);
  void maybe_idle();
  void watch();
  void ping();
  void fail_connect(const H2Outcome& why);
  void lost(const std::string& why);
  void close_socket();

  boost::asio::io_context& _io;
  H2Owner& _owner;
  std::shared_ptr<const H2Target> _target;
  std::chrono::milliseconds _connect_timeout;
  boost::asio::ip::tcp::socket _socket;
  boost::asio::ip::tcp::resolver _resolver;
  boost::asio::steady_timer _timer;  // the connect time-out, then the idle close
  boost::asio::steady_timer _watch;  // the liveness check, once ready
  std::chrono::steady_clock::time_point _heard = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> _ping_sent;  // an unanswered PING
  SSL* _ssl = nullptr;
  nghttp2_session* _h2 = nullptr;
  std::array<char, 64 * 1024> _in{};
  std::string _out;
  std::size_t _out_at = 0;
  std::unordered_map<std::int32_t, std::shared_ptr<H2StreamState>> _streams;
  std::vector<std::pair<std::shared_ptr<H2StreamState>, std::uint32_t>> _closed_streams;
  std::size_t _unconsumed = 0;  // connection-level bytes to give back after a read
  std::size_t _submitted = 0;   // requests sent on this connection
  std::int32_t _goaway_last = 0x7fffffff;  // streams above a GOAWAY's last one were not processed
  bool _ready = false;
  bool _just_ready = false;
  bool _draining = false;  // GOAWAY came: no new streams
  bool _closed = false;
  bool _receiving = false;
  bool _settling = false;
  bool _flush_posted = false;
  bool _write_waiting = false;
  bool _idle_armed = false;
  bool _doubted = false;  // a stream went silent: no new streams until a PING is answered
  UpstreamConnectionCount _counted{UpstreamTransport::http2};  // from its session to its close
};

}  // namespace pellora::backend
