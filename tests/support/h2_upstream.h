#pragma once
// A stand-in for the Responses API reached as the real service is: over TLS, HTTP/2 only (ALPN
// "h2"), with a self-signed certificate for 127.0.0.1 whose PEM lies in ca_file() for the client
// to trust, and at most `max_concurrent_streams` streams per connection.
//
// Every POST gets the same answer: `deltas` response.output_text.delta events `gap` apart, each
// text made by `delta_text` at the moment it is sent, then response.completed. It counts the TLS
// connections and the answers it served. Runs on its own threads; ready once constructed.
//
//   test_support::H2Upstream upstream({.deltas = 3});
//   setenv("OPENAI_BASE_URL", upstream.base_url().c_str(), 1);
//   setenv("PELLORA_UPSTREAM_CA_FILE", upstream.ca_file().c_str(), 1);
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pellora::test_support {

struct H2UpstreamOptions {
  int deltas = 3;
  std::chrono::milliseconds gap{5};
  std::function<std::string(int index)> delta_text{};  // default: "d0", "d1", ...
  int threads = 2;
  std::uint32_t max_concurrent_streams = 100;
};

class H2Upstream {
 public:
  explicit H2Upstream(H2UpstreamOptions options = {});
  ~H2Upstream();
  H2Upstream(const H2Upstream&) = delete;
  H2Upstream& operator=(const H2Upstream&) = delete;

  int port() const;
  std::string base_url() const;  // https://127.0.0.1:<port>/v1
  const std::string& ca_file() const;
  int connections() const;            // TLS connections that spoke HTTP/2
  int answers() const;                // requests answered (streams begun)
  long long body_bytes_sent() const;  // answer bytes handed to the connections, all streams

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace pellora::test_support
