// Relay load: thousands of concurrent POST /chat/stream answers through a real pellora-backend
// process, each relaying 50 upstream deltas sent 20 ms apart by a stand-in upstream process.
// Every delta carries the monotonic time at which the upstream wrote it; the load client notes
// when it arrived. The same client also reads the upstream directly (the baseline), so the
// backend's added delay is the relayed p99 minus the direct p99 of the same run.
//
// Also: the first NDJSON line's p99 (from connect), GET /health p99 while the streams run, the
// backend's peak RSS, its CPU time per relayed delta and its system calls per delta (perf), and
// how busy the machine's cores were (backend, stand-in and load client together).
//
//   relay_load_bench [--streams 1000,10000] [--runs 3] [--perf] [--upstream h1|https|h2]
//                    LABEL=PATH/TO/pellora-backend ...
//
// --upstream h2 has the backend reach the stand-in as it reaches the real service: HTTPS with
// HTTP/2, where streams share connections (the backend then holds one descriptor per stream, so
// 10,000 streams fit a 20,000-descriptor limit). The direct baseline stays plain HTTP/1.1.
//
// A plain program (not Google Benchmark): it prints one table row per backend and stream count.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/http/http_probe.h"
#include "tests/support/h2_upstream.h"
#include "tests/support/test_certificate.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Together these set a stream's shortest life: a gap comes before each delta and one more before
// the closing event, so 51 x 20 ms = 1,020 ms.
constexpr int DELTAS = 50;
constexpr auto DELTA_GAP = std::chrono::milliseconds(20);

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------------------------
// Stand-in upstream: answers every POST with an SSE stream of DELTAS stamped deltas.

// Over plain TCP or TLS (HTTP/1.1 either way: the TLS listener offers no ALPN).
template <class Stream>
class UpstreamSession : public std::enable_shared_from_this<UpstreamSession<Stream>> {
 public:
  // The arguments go straight to the stream: a socket for plain TCP, a socket and the TLS context
  // for HTTPS. The timer takes the socket's executor, which accept_all made a strand, so handlers
  // of one session never overlap although six threads run the io_context.
  template <class... Args>
  explicit UpstreamSession(Args&&... args)
      : _socket(std::forward<Args>(args)...), _timer(_socket.get_executor()) {}
  // The session must already be owned by a shared_ptr. From here on the pending handlers hold it
  // through self, and it is destroyed, closing its socket, once none is left.
  void start() {
    // Must be decided at compile time, as a plain socket has no handshake to call.
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      read_head();
    } else {
      _socket.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](boost::system::error_code e) {
                                if (!e) self->read_head();
                              });
    }
  }

 private:
  void read_head() {
    auto self = this->shared_from_this();
    asio::async_read_until(
        _socket, _in, "\r\n\r\n", [self](boost::system::error_code e, std::size_t n) {
          if (e) return;
          // n counts the head up to and including the blank line. The read may have brought in
          // more than that, so only n bytes are consumed and the start of the body stays in _in.
          std::string head(asio::buffers_begin(self->_in.data()),
                           asio::buffers_begin(self->_in.data()) + static_cast<std::ptrdiff_t>(n));
          self->_in.consume(n);
          // Stays 0 when neither spelling of the header is found; the request is then taken as
          // having no body.
          std::size_t length = 0;
          for (const char* key : {"Content-Length:", "content-length:"}) {
            const auto at = head.find(key);
            if (at != std::string::npos) length = std::stoul(head.substr(at + std::strlen(key)));
          }
          const std::size_t have = self->_in.size();
          // What is still to come of the body: with a length of 100 and 30 bytes already buffered,
          // 70. The test keeps the unsigned subtraction from wrapping when more than the body has
          // arrived.
          const std::size_t need = length > have ? length - have : 0;
          asio::async_read(self->_socket, self->_in, asio::transfer_exactly(need),
                           [self](boost::system::error_code e2, std::size_t) {
                             if (e2) return;
                             // The body is dropped unread: the answer is the same whatever was
                             // asked.
                             self->_in.consume(self->_in.size());
                             self->send(
                                 "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n");
                             self->next_delta();
                           });
        });
  }

  // One chunk of HTTP/1.1 chunked encoding, with its size in hexadecimal: 26 bytes of data go out
  // as "1a", a line break, the data and another line break. The 24-byte buffer holds the 16 digits
  // of the largest 64-bit size, the line break and the final zero.
  static std::string chunk(const std::string& data) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  }

  void next_delta() {
    auto self = this->shared_from_this();
    _timer.expires_after(DELTA_GAP);
    _timer.async_wait([self](boost::system::error_code e) {
      if (e) return;
      // After the 50th delta comes the closing event, followed by the zero-size chunk that ends
      // the body. The timer is not armed again, so the session goes once this last write is done.
      if (self->_sent == DELTAS) {
        self->send(
            chunk("event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":"
                  "{\"id\":\"resp_1\",\"status\":\"completed\",\"usage\":{\"input_tokens\":10,"
                  "\"output_tokens\":50,\"total_tokens\":60},\"output\":[]}}\n\n") +
            "0\r\n\r\n");
        return;
      }
      ++self->_sent;
      // The stamp sits between '@' and '#', where ClientStream::take looks for it. It is taken
      // before the bytes are queued, so time spent waiting behind an earlier write counts as
      // delay, in direct and relayed runs alike.
      self->send(
          chunk("event: response.output_text.delta\ndata: {\"type\":"
                "\"response.output_text.delta\",\"delta\":\"@" +
                std::to_string(now_ns()) + "#\"}\n\n"));
      self->next_delta();
    });
  }

  // Only one async_write may run on a stream at a time. A queue of exactly one means that nothing
  // was being written, so the write starts here; otherwise the handler in write_front gets to the
  // new bytes later.
  void send(std::string bytes) {
    _queue.push_back(std::move(bytes));
    if (_queue.size() == 1) write_front();
  }
  void write_front() {
    auto self = this->shared_from_this();
    // The buffer only points at the front string, so that entry is erased when the write has
    // completed and not before.
    asio::async_write(_socket, asio::buffer(_queue.front()),
                      [self](boost::system::error_code e, std::size_t) {
                        if (e) {
                          // The peer is gone. A pending wait now ends with an error, next_delta
                          // returns without arming again, and the session is released.
                          self->_timer.cancel();
                          return;
                        }
                        self->_queue.erase(self->_queue.begin());
                        if (!self->_queue.empty()) self->write_front();
                      });
  }

  Stream _socket;
  asio::steady_timer _timer;
  asio::streambuf _in;
  std::vector<std::string> _queue;
  int _sent = 0;
};

// Where the stand-in listens: plain HTTP/1.1, HTTPS with HTTP/1.1 and HTTPS with HTTP/2, and
// the certificates to trust for each HTTPS port.
struct UpstreamPorts {
  int h1 = 0;
  int https1 = 0;
  int h2 = 0;
  char https1_ca_file[128] = {};
  char h2_ca_file[128] = {};
};

enum class UpstreamMode { h1, https1, h2 };

// Accepts on `acceptor` for ever, a burst at a time, so the stand-in's accept queue never
// overflows (a peer left out of a full queue waits a second for its handshake to be retried).
template <class Serve>
void accept_all(asio::io_context& io, tcp::acceptor& acceptor, Serve serve) {
  // Both references are kept in the handler, so io and acceptor must outlive the loop. Each
  // connection gets a strand of its own.
  acceptor.async_accept(asio::make_strand(io),
                        [&io, &acceptor, serve](boost::system::error_code e, tcp::socket s) {
                          if (!e) {
                            serve(std::move(s));
                            for (int i = 0; i < 256; ++i) {
                              // The acceptor must be non-blocking: once the queue is empty, accept
                              // then returns an error and ends the burst, where a blocking one
                              // would hold this thread. One wake-up takes at most 1 + 256
                              // connections.
                              tcp::socket next = acceptor.accept(asio::make_strand(io), e);
                              if (e) break;
                              serve(std::move(next));
                            }
                          }
                          // Armed again after an error too, so a failed accept does not end the
                          // listening.
                          accept_all(io, acceptor, serve);
                        });
}

[[noreturn]] void run_upstream(int ready_fd) {
  const int threads = 6;
  asio::io_context io(threads);
  // Port 0 gets a free port from the system; the real number is read back below with
  // local_endpoint().
  const auto listen = [&io] {
    auto acceptor =
        std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor->listen(asio::socket_base::max_listen_connections);
    acceptor->non_blocking(true);
    return acceptor;
  };
  const auto plain = listen();
  const auto tls = listen();
  const pellora::test_support::TestCertificate identity =
      pellora::test_support::make_test_certificate();
  asio::ssl::context tls_context(asio::ssl::context::tls_server);
  tls_context.use_certificate_chain(asio::buffer(identity.certificate));
  tls_context.use_private_key(asio::buffer(identity.key), asio::ssl::context::pem);
  const std::string tls_ca =
      pellora::test_support::write_certificate_file(identity, "relay-load-ca-");
  pellora::test_support::H2Upstream h2(
      {.deltas = DELTAS,
       .gap = DELTA_GAP,
       .delta_text = [](int) { return "@" + std::to_string(now_ns()) + "#"; },
       .threads = threads});
  UpstreamPorts ports;
  ports.h1 = plain->local_endpoint().port();
  ports.https1 = tls->local_endpoint().port();
  ports.h2 = h2.port();
  std::snprintf(ports.https1_ca_file, sizeof ports.https1_ca_file, "%s", tls_ca.c_str());
  std::snprintf(ports.h2_ca_file, sizeof ports.h2_ca_file, "%s", h2.ca_file().c_str());
  // Sent only after the listeners are open: main goes on as soon as it has read this, and
  // connections made before accept_all starts wait in the listen queue.
  if (::write(ready_fd, &ports, sizeof ports) != sizeof ports) std::_Exit(1);
  ::close(ready_fd);
  accept_all(io, *plain, [](tcp::socket s) {
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    std::make_shared<UpstreamSession<tcp::socket>>(std::move(s))->start();
  });
  // tls_context is captured by reference; it stays alive because this function never returns.
  accept_all(io, *tls, [&tls_context](tcp::socket s) {
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    std::make_shared<UpstreamSession<asio::ssl::stream<tcp::socket>>>(std::move(s), tls_context)
        ->start();
  });
  std::vector<std::thread> pool;
  // Five threads here and the calling one below make the six.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  // Each listener always has an accept pending, so run() is not expected to return; ending the
  // process here keeps the promise of noreturn.
  std::_Exit(0);
}

// ---------------------------------------------------------------------------------------------
// Load client.

struct Samples {
  // Each client thread fills its own Samples, and run_load merges them after the join, so nothing
  // here needs a lock.
  std::vector<double> delta_ms;  // arrival minus upstream stamp
  std::vector<double> first_ms;  // connect start to the first line
  long long deltas = 0;
  int finished = 0;
  int failed = 0;
};

// One streamed answer as a client sees it: connect, send the request, then read until the end
// marker. It has no strand, because its io_context is run by a single thread. The request and the
// samples are references into run_load, which must outlive the stream.
class ClientStream : public std::enable_shared_from_this<ClientStream> {
 public:
  ClientStream(asio::io_context& io, tcp::endpoint to, const std::string& request, bool relayed,
               Samples& samples)
      : _socket(io), _to(to), _request(request), _relayed(relayed), _samples(samples) {}

  void start() {
    // Taken before the connect, so the first-line time includes any wait for the server to accept.
    _started = Clock::now();
    auto self = shared_from_this();
    _socket.async_connect(_to, [self](boost::system::error_code e) {
      if (e) return self->fail();
      self->_socket.set_option(tcp::no_delay(true));
      asio::async_write(self->_socket, asio::buffer(self->_request),
                        [self](boost::system::error_code e2, std::size_t) {
                          if (e2) return self->fail();
                          self->read();
                        });
    });
  }

 private:
  void read() {
    auto self = shared_from_this();
    _socket.async_read_some(asio::buffer(_buffer),
                            [self](boost::system::error_code e, std::size_t n) {
                              // The server closing the connection before the end marker also
                              // arrives here as an error, so a cut-off answer counts as failed.
                              if (e) return self->fail();
                              self->take(std::string_view(self->_buffer.data(), n));
                              if (!self->_done) self->read();
                            });
  }

  void take(std::string_view bytes) {
    // One arrival time for the whole read: three deltas that come in together all get it, and the
    // earliest stamp shows the longest delay.
    const long long arrived = now_ns();
    _carry.append(bytes);
    // The first line: the backend's start line, or the upstream's status line (baseline).
    if (!_first_seen && _carry.find(_relayed ? "\"start\"" : "HTTP/1.1 200") != std::string::npos) {
      _first_seen = true;
      _samples.first_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - _started).count());
    }
    std::size_t at = 0;
    std::size_t scanned = 0;  // everything before this has been counted
    // Counts each complete stamp once. When the '#' is still missing, the loop breaks with at on
    // the '@'; when no '@' is left, at is npos. The trimming below depends on that difference.
    while ((at = _carry.find('@', at)) != std::string::npos) {
      const auto end = _carry.find('#', at);
      if (end == std::string::npos) break;
      const long long stamp = std::stoll(_carry.substr(at + 1, end - at - 1));
      _samples.delta_ms.push_back(static_cast<double>(arrived - stamp) / 1e6);
      ++_samples.deltas;
      at = end + 1;
      scanned = at;
    }
    const char* marker = _relayed ? "\"type\": \"done\"" : "response.completed";
    if (_carry.find(marker) != std::string::npos) {
      _done = true;
      ++_samples.finished;
      boost::system::error_code ignored;
      // The client closes by itself instead of waiting for the server, which might keep the
      // connection open for another request.
      _socket.close(ignored);
      return;
    }
    // Keep only what may hold an unfinished stamp or marker, never a counted stamp.
    std::size_t keep_from = _carry.size() > 32 ? _carry.size() - 32 : 0;
    // With 40 bytes held and a stamp at 20 to 29, the 32-byte tail would start at 8 and that stamp
    // would be counted again on the next read; scanned moves the start to 30. The longest marker
    // has 18 characters, so a tail of 32 holds any marker cut in two.
    if (keep_from < scanned) keep_from = scanned;
    if (at != std::string::npos) keep_from = at;  // an '@' whose '#' has not arrived
    _carry.erase(0, keep_from);
  }

  // The _done test makes a stream count once, either as finished or as failed.
  void fail() {
    if (_done) return;
    _done = true;
    ++_samples.failed;
  }

  tcp::socket _socket;
  tcp::endpoint _to;
  const std::string& _request;
  bool _relayed;
  Samples& _samples;
  Clock::time_point _started;
  // Part of every stream: 10,000 of them hold about 164 MB of read buffers in the load client,
  // none of it in the backend's RSS.
  std::array<char, 16384> _buffer{};
  std::string _carry;
  bool _first_seen = false;
  bool _done = false;
};

// Works on a copy, since it sorts. The index is rounded down: of 50,000 delays (1,000 streams x
// 50) p99 is index 49,499. Without samples it returns -1, which then appears in the table.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[index];
}

// For three runs this is the middle one; for an even number it is the lower of the two middle
// values, not their mean.
double median(std::vector<double> v) {
  return percentile(std::move(v), 0.5);
}

struct RunResult {
  Samples all;
  std::vector<double> health_ms;
  int health_failures = 0;
  double seconds = 0;
};

// Opens `streams` streams at once against `port`, on 4 client threads; with `relayed` the
// backend's NDJSON, otherwise the upstream's SSE. Probes /health every 20 ms meanwhile.
RunResult run_load(int port, int streams, bool relayed, int health_port) {
  const std::string body =
      R"({"messages": [{"role": "user", "content": "Hello"}], "model": "gpt-5.4-mini", )"
      R"("web_search": false})";
  const std::string path = relayed ? "/chat/stream" : "/v1/responses";
  const std::string request = "POST " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Authorization: Bearer sk-bench\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  constexpr int THREADS = 4;
  // One io_context per thread instead of one shared by all: a stream stays on its thread, so its
  // state and the thread's Samples need no locking.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<Samples> samples(THREADS);
  for (int i = 0; i < THREADS; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  // Each client thread opens its own streams once it runs: a stream's clock starts when its
  // connect is made, not while the other threads' connects are still being issued.
  for (int i = 0; i < streams; ++i) {
    // Streams are dealt out in turn, so 1,000 streams put 250 on each thread.
    const auto t = static_cast<std::size_t>(i % THREADS);
    auto stream = std::make_shared<ClientStream>(*ios[t], to, request, relayed, samples[t]);
    // Only queued here; nothing connects until the threads below call run(). The posted handler
    // also keeps the stream alive after this loop drops its pointer.
    asio::post(*ios[t], [stream] { stream->start(); });
  }
  RunResult result;
  std::atomic<bool> loading{true};
  // The prober is the only one to touch the health fields while the load runs; they are read after
  // its join.
  std::thread prober([&] {
    while (loading) {
      const auto started = Clock::now();
      const int status = pellora::backend::probe_status("127.0.0.1", health_port, "/health",
                                                        std::chrono::seconds(10));
      // A probe that failed or timed out counts with the time it took, so it is not hidden.
      result.health_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      if (status != 200) ++result.health_failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  // run() returns when its context has no work left, that is when all of its streams have finished
  // or failed, so the joins below wait for the whole load.
  for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
  for (auto& t : threads) t.join();
  // Measured before the prober is stopped, since a last slow probe could add up to 10 s that have
  // nothing to do with the streams.
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  loading = false;
  prober.join();
  for (auto& s : samples) {
    result.all.delta_ms.insert(result.all.delta_ms.end(), s.delta_ms.begin(), s.delta_ms.end());
    result.all.first_ms.insert(result.all.first_ms.end(), s.first_ms.begin(), s.first_ms.end());
    result.all.deltas += s.deltas;
    result.all.finished += s.finished;
    result.all.failed += s.failed;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// The backend process.

struct BackendProcess {
  pid_t pid = -1;
  int port = 0;
};

// The acceptor is closed on return, which frees the port for the backend to bind.
int free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

BackendProcess start_backend(const std::string& path, const UpstreamPorts& upstream,
                             UpstreamMode mode) {
  BackendProcess backend;
  backend.port = free_port();
  // Called while main has no other thread: the child prepares its environment with ordinary
  // library calls, which is only sound after forking a single-threaded process. The settings are
  // made in the child, so neither main nor the next backend sees them.
  backend.pid = ::fork();
  if (backend.pid == 0) {
    std::string base = "http://127.0.0.1:" + std::to_string(upstream.h1) + "/v1";
    if (mode == UpstreamMode::https1) {
      base = "https://127.0.0.1:" + std::to_string(upstream.https1) + "/v1";
      ::setenv("PELLORA_UPSTREAM_CA_FILE", upstream.https1_ca_file, 1);
    } else if (mode == UpstreamMode::h2) {
      base = "https://127.0.0.1:" + std::to_string(upstream.h2) + "/v1";
      ::setenv("PELLORA_UPSTREAM_CA_FILE", upstream.h2_ca_file, 1);
    }
    ::setenv("OPENAI_API_KEY", "sk-bench", 1);
    ::setenv("OPENAI_BASE_URL", base.c_str(), 1);
    ::setenv("PELLORA_RATE_LIMIT_PER_MINUTE", "1000000000", 1);
    ::setenv("PELLORA_ENV_FILE", "/nonexistent", 1);
    std::freopen("/dev/null", "w", stderr);
    const std::string port = std::to_string(backend.port);
    ::execl(path.c_str(), path.c_str(), "--port", port.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. Unlike exit, _Exit does not flush the stdio buffer copied from
    // the parent, so table text still waiting there is not printed twice.
    std::_Exit(127);
  }
  // Ready means a 200 from /health. The pauses alone allow 300 x 20 ms = 6 s, and probes that wait
  // for an answer add to that.
  for (int i = 0; i < 300; ++i) {
    if (pellora::backend::probe_status("127.0.0.1", backend.port, "/health",
                                       std::chrono::milliseconds(500)) == 200) {
      return backend;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "backend %s did not start\n", path.c_str());
  std::exit(1);
}

// User and system CPU seconds of the whole process (all threads).
std::pair<double, double> cpu_split(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The process name stands in parentheses and may itself contain spaces or parentheses, so
  // counting starts after the last ')'. The first field read there is number 3 of the line.
  const auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // The times are in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s. Steps of 10 ms are
  // too coarse for one delta, which is why main divides the CPU time of a whole run by its deltas.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {utime / tick, stime / tick};
}

double peak_rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel's high-water mark in kB since the process started, so a single reading after the
    // last run covers them all.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// Gives the number of threads at this moment; thread_watch in main calls it again and again and
// keeps the largest.
int peak_threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// perf counting the backend's system calls while it runs (inherit covers new threads).
pid_t start_perf(pid_t target, const std::string& out) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stderr);
    const std::string p = std::to_string(target);
    // RELAY_PERF_EVENTS adds events (e.g. single system calls) to the count, for a breakdown.
    const char* extra = std::getenv("RELAY_PERF_EVENTS");
    // This tracepoint fires once on entry to each system call, whichever call it is, so one
    // counter gives the total.
    const std::string events =
        std::string("raw_syscalls:sys_enter") + (extra ? std::string(",") + extra : "");
    ::execlp("perf", "perf", "stat", "-x", ",", "-e", events.c_str(), "-p", p.c_str(), "-o",
             out.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  // Calls made before perf has attached are not counted, so the load must not start earlier.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // perf attaches
  return pid;
}

long long stop_perf(pid_t perf, const std::string& out) {
  ::kill(perf, SIGINT);
  ::waitpid(perf, nullptr, 0);
  // Read only after SIGINT has made perf write its totals and waitpid has seen it end; before that
  // the file may be incomplete.
  std::ifstream in(out);
  std::string line;
  long long total = -1;
  while (std::getline(in, line)) {
    // This test must come first, because the name of the total also contains "syscalls:". The
    // count is the text before the first comma; without such a line the result stays -1.
    if (line.find("raw_syscalls:sys_enter") != std::string::npos) {
      total = std::stoll(line.substr(0, line.find(',')));
    } else if (std::getenv("RELAY_PERF_EVENTS") && line.find("syscalls:") != std::string::npos) {
      std::fprintf(stderr, "  %s\n", line.c_str());
    }
  }
  return total;
}

// "1000,10000" gives two table rows per backend; an entry that does not start with a number makes
// stoi throw.
std::vector<int> parse_counts(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {1000, 10000};
  int runs = 3;
  bool perf = false;
  UpstreamMode mode = UpstreamMode::h1;
  std::vector<std::pair<std::string, std::string>> backends;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--streams" && i + 1 < argc) {
      counts = parse_counts(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::stoi(argv[++i]);
    } else if (arg == "--perf") {
      perf = true;
    } else if (arg == "--upstream" && i + 1 < argc) {
      const std::string name = argv[++i];
      // Any name other than h2 and https means plain HTTP/1.1.
      mode = name == "h2"      ? UpstreamMode::h2
             : name == "https" ? UpstreamMode::https1
                               : UpstreamMode::h1;
    } else if (arg.find('=') != std::string::npos) {
      // Splits at the first '=', so a path may contain others: "new=/tmp/a=b" is label "new" and
      // path "/tmp/a=b".
      backends.emplace_back(arg.substr(0, arg.find('=')), arg.substr(arg.find('=') + 1));
    }
  }
  if (backends.empty()) {
    std::fprintf(
        stderr,
        "usage: relay_load_bench [--streams N,...] [--runs R] [--perf] [--upstream h1|https|h2] "
        "LABEL=path/to/pellora-backend ...\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // The backend holds two descriptors per stream over HTTP/1.1, one and its share of a few
  // connections over HTTP/2: the largest count this machine allows.
  const int stream_cap = static_cast<int>(mode == UpstreamMode::h2 ? limit.rlim_max - 400
                                                                   : (limit.rlim_max - 200) / 2);

  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t upstream = ::fork();
  if (upstream == 0) {
    ::close(ready[0]);
    run_upstream(ready[1]);
  }
  ::close(ready[1]);
  UpstreamPorts upstream_ports;
  if (::read(ready[0], &upstream_ports, sizeof upstream_ports) != sizeof upstream_ports) return 1;
  const int upstream_port = upstream_ports.h1;

  std::printf("backend to stand-in: %s; baseline: HTTP/1.1\n",
              mode == UpstreamMode::h2       ? "HTTPS with HTTP/2"
              : mode == UpstreamMode::https1 ? "HTTPS with HTTP/1.1"
                                             : "HTTP/1.1");
  std::printf("%-8s %7s %5s | %9s %9s %9s | %9s %9s %9s | %9s | %8s %8s | %9s %9s | %s\n",
              "backend", "streams", "runs", "relay p99", "direct99", "added p99", "first p50",
              "first p99", "direct99", "health99", "RSS MB", "threads", "cpu/delta", "sys/delta",
              "finished/failed");
  for (int wanted : counts) {
    // With a limit of 20,000 descriptors, HTTP/2 allows 19,600 streams and HTTP/1.1 allows 9,900,
    // so a wanted 10,000 runs as 9,900 there. The table shows the number really used.
    const int streams = std::min(wanted, stream_cap);
    for (const auto& [label, path] : backends) {
      // A new process for each row, so peak memory and thread count belong to this number of
      // streams alone.
      const BackendProcess backend = start_backend(path, upstream_ports, mode);
      std::vector<double> user_per, busy_relayed, busy_load, busy_direct;
      std::vector<double> relay99, direct99, added99, first50, first99, dfirst99, health99, cpu_per,
          sys_per;
      int finished = 0, failed = 0, threads = 0, health_failed = 0;
      const double cores = static_cast<double>(std::thread::hardware_concurrency());
      const auto cpu_total = [](pid_t pid) {
        const auto [user, system] = cpu_split(pid);
        return user + system;
      };
      for (int r = 0; r < runs; ++r) {
        // How busy the whole machine is: the stand-in and this load client share it with the
        // backend, so a figure is only the backend's while they are far from saturating it.
        const double load_before_direct = cpu_total(upstream) + cpu_total(::getpid());
        const RunResult direct = run_load(upstream_port, streams, false, backend.port);
        // CPU seconds used over CPU seconds available: 8 s of CPU time in a 2 s run on 8 cores is
        // 0.5, printed as 50%.
        busy_direct.push_back((cpu_total(upstream) + cpu_total(::getpid()) - load_before_direct) /
                              (direct.seconds * cores));
        const std::string perf_out = "/tmp/relay_load_perf_" + std::to_string(::getpid());
        const pid_t perf_pid = perf ? start_perf(backend.pid, perf_out) : -1;
        // Read after perf has attached, so the 300 ms of waiting stays outside the measured span.
        const auto cpu_before = cpu_split(backend.pid);
        const double load_before = cpu_total(upstream) + cpu_total(::getpid());
        std::atomic<bool> watching{true};
        // Started after perf was forked, so that fork too happens without other threads. It alone
        // writes threads, and main reads the value after the join.
        std::thread thread_watch([&] {
          while (watching) {
            threads = std::max(threads, peak_threads(backend.pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        });
        const RunResult relayed = run_load(backend.port, streams, true, backend.port);
        watching = false;
        thread_watch.join();
        const auto cpu_after = cpu_split(backend.pid);
        const double user = cpu_after.first - cpu_before.first;
        const double cpu = user + cpu_after.second - cpu_before.second;
        const double load_cpu = cpu_total(upstream) + cpu_total(::getpid()) - load_before;
        busy_relayed.push_back((cpu + load_cpu) / (relayed.seconds * cores));
        busy_load.push_back(load_cpu / (relayed.seconds * cores));
        const long long syscalls = perf ? stop_perf(perf_pid, perf_out) : -1;
        // At least 1, so a run in which no delta arrived does not divide by zero.
        const double deltas = static_cast<double>(std::max(relayed.all.deltas, 1LL));
        relay99.push_back(percentile(relayed.all.delta_ms, 0.99));
        direct99.push_back(percentile(direct.all.delta_ms, 0.99));
        // Subtracted within each run and only then reduced to a median. With relayed 5, 9, 7 and
        // direct 1, 2, 6 the added values are 4, 7, 1 and their median is 4, whereas the medians
        // themselves differ by 5. The added column therefore need not equal the first column minus
        // the second.
        added99.push_back(relay99.back() - direct99.back());
        first50.push_back(percentile(relayed.all.first_ms, 0.5));
        first99.push_back(percentile(relayed.all.first_ms, 0.99));
        dfirst99.push_back(percentile(direct.all.first_ms, 0.99));
        health99.push_back(percentile(relayed.health_ms, 0.99));
        // Seconds per delta turned into microseconds: 2.5 s for 50,000 deltas is 50 us.
        cpu_per.push_back(cpu / deltas * 1e6);
        user_per.push_back(user / deltas * 1e6);
        if (perf) sys_per.push_back(static_cast<double>(syscalls) / deltas);
        // Finished, failed and failed probes are summed over the runs, while the timing columns
        // are medians: three clean runs of 1,000 streams show 3000/0.
        finished += relayed.all.finished;
        health_failed += relayed.health_failures;
        failed += relayed.all.failed;
      }
      // Must run before the backend is stopped, since its peak memory is read from /proc here and
      // that entry goes with the process.
      std::printf(
          "%-8s %7d %5d | %7.1fms %7.1fms %7.1fms | %7.0fms %7.0fms %7.0fms | %7.1fms | %8.0f %8d "
          "| "
          "%7.1fus (user %.1f) %9.2f | %d/%d, health failed %d | machine busy %.0f%% "
          "(stand-in and client %.0f%%), direct run %.0f%%\n",
          label.c_str(), streams, runs, median(relay99), median(direct99), median(added99),
          median(first50), median(first99), median(dfirst99), median(health99),
          peak_rss_mb(backend.pid), threads, median(cpu_per), median(user_per),
          perf ? median(sys_per) : -1.0, finished, failed, health_failed,
          100 * median(busy_relayed), 100 * median(busy_load), 100 * median(busy_direct));
      // Shows the row at once, as the next one may take many seconds.
      std::fflush(stdout);
      ::kill(backend.pid, SIGTERM);
      ::waitpid(backend.pid, nullptr, 0);
    }
  }
  ::kill(upstream, SIGKILL);
  ::waitpid(upstream, nullptr, 0);
  // The stand-in ends without running destructors: its certificate files go here.
  ::unlink(upstream_ports.https1_ca_file);
  ::unlink(upstream_ports.h2_ca_file);
  return 0;
}
