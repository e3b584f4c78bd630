#pragma once
// One streamed HTTP/2 exchange as its caller and the connection that carries it both see it: the
// request, the callbacks of the answer, how it ended, and the caller's handle. Kept apart from
// H2Client so a connection needs nothing of the client that owns it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // Each header of the answer but the pseudo-headers, before on_status.
  std::function<void(std::string_view name, std::string_view value)> on_header;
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
  // cancel() for a stream that went silent: its connection may be dead too, so it takes no new
  // stream until it answers a PING (and closes when it does not), and a retry goes elsewhere.
  virtual void cancel_silent() = 0;
};

}  // namespace pellora::backend
