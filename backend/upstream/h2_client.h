#pragma once
// Streamed HTTP/2 exchanges over TLS on one I/O loop, without threads of their own: each https
// origin gets a few connections that the loop's streams share up to the server's stream limit.
// It carries the upstream's answer streams; libcurl keeps the rest (plain http, a proxy, a server
// without HTTP/2). Back-pressure is HTTP/2's own: a held stream's window is not given back, so a
// slow reader holds at most one window of its answer. Used only from the loop's thread.
#include <chrono>
#include <memory>
#include <string>

#include "backend/upstream/h2_exchange.h"

namespace boost::asio {
class io_context;
}

namespace pellora::backend {

// How long a limit of requests per connection, learnt from a server's GOAWAY, is kept after the
// last GOAWAY that taught it. A server that ended connections early once (a restart, a deploy)
// must not cap every later connection for the life of the process; one that still limits
// teaches it again, and the streams it refuses meanwhile are sent again at no cost.
inline constexpr std::chrono::milliseconds H2_BUDGET_KEPT_FOR = std::chrono::minutes(10);

class H2Client {
 public:
  explicit H2Client(boost::asio::io_context& io,
                    std::chrono::milliseconds budget_kept_for = H2_BUDGET_KEPT_FOR);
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
