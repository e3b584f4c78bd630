#pragma once
// Streamed HTTP/2 exchanges over TLS on one I/O loop, without threads of their own: each https
// origin gets a few connections that the loop's streams share up to the server's stream limit.
// It carries the upstream's answer streams; libcurl keeps the rest (plain http, a proxy, a server
// without HTTP/2). Back-pressure is HTTP/2's own: a held stream's window is not given back, so a
// slow reader holds at most one window of its answer. Used only from the loop's thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace pellora::backend {

struct H2Request {
  std::string url;                                           // https://host[:port]/path
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::shared_ptr<const std::string> body;                   // sent with a POST
  std::string ca_file;  // PEM certificates to trust; empty = the system's
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(180)};
};

struct H2Outcome {
  enum class Kind {
    complete,   // the whole answer arrived
    failed,     // the connection or the stream failed (`detail` says how)
    timed_out,  // no connection within the connect time-out
    no_http2,   // the server does not speak HTTP/2: make the exchange another way
  };
  Kind kind = Kind::complete;
  std::string detail;
};

// on_data returns this to hold a piece: it is handed over again after resume().
inline constexpr std::size_t H2_HOLD = static_cast<std::size_t>(-1);

struct H2Handlers {
  std::function<void(int status)> on_status;  // the final status, before any data
  // Each piece of the answer's body: returns `size` when taken, H2_HOLD to hold it, anything
  // else to end the exchange (it then closes as failed).
  std::function<std::size_t(const char* data, std::size_t size)> on_data;
  // Once, unless cancelled first; never from inside on_status or on_data.
  std::function<void(const H2Outcome& outcome)> on_close;
};

class H2Exchange {
 public:
  virtual ~H2Exchange() = default;
  // Hands over the held piece (and what came after it) again; from the loop, not from inside.
  virtual void resume() = 0;
  // Resets the stream; no callback follows. Dropping the exchange does the same.
  virtual void cancel() = 0;
};

class H2Client {
 public:
  explicit H2Client(boost::asio::io_context& io);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Whether this client makes exchanges with `url`: https, no proxy set in the environment, and
  // its origin not known to lack HTTP/2.
  bool takes(const std::string& url, const std::string& ca_file);
  std::shared_ptr<H2Exchange> open(H2Request request, H2Handlers handlers);
  // Closes every connection without a callback (the server is stopping).
  void abandon_all();
  int connections() const;  // open or being opened

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace pellora::backend
