#pragma once
// A stand-in for the Responses API reached as the real service is: over TLS, HTTP/2 only (ALPN
// "h2"), with a self-signed certificate for 127.0.0.1 whose PEM lies in ca_file() for the client
// to trust, and at most `max_concurrent_streams` streams per connection.
//
// Every POST gets the same answer: `deltas` response.output_text.delta events `gap` apart, each
// text made by `delta_text` at the moment it is sent, then response.completed. It counts the TLS
// connections and the answers it served. Runs on its own threads; ready once constructed.
//
// Faults are scripted per request: request i (in the order their headers arrived, over all
// connections) gets `script[i]`, later ones the stream above. `goaway_after_streams` makes every
// connection send GOAWAY once it took that many requests. With `protocol` set to one of the
// HTTP/1.1 kinds it is a TLS server that never speaks HTTP/2 and serves the same answers.
//
//   test_support::H2Upstream upstream({.deltas = 3});
//   setenv("OPENAI_BASE_URL", upstream.base_url().c_str(), 1);
//   setenv("PELLORA_UPSTREAM_CA_FILE", upstream.ca_file().c_str(), 1);
//
//   test_support::H2Upstream failing({.script = {H2Answer::error(500, "boom")}});
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pellora::test_support {

// The answer to one request.
struct H2Answer {
  enum class Kind { stream, status, drop_at_headers };
  Kind kind = Kind::stream;
  // Kind::status: the status and its JSON body, sent whole instead of the stream.
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};  // lower-case names
  // Kind::stream: >= 0 sends this many deltas instead of the options' count.
  int deltas = -1;
  // Kind::stream: >= 0 ends the TCP connection (no GOAWAY, no TLS close) once this many deltas
  // are written; 0 right after the response headers.
  int drop_after_deltas = -1;
  // Kind::stream: >= 0 sends nothing more after this many deltas (the stream stays open).
  int stall_after_deltas = -1;
  // Kind::stream, HTTP/2 only: >= 0 resets the stream with `reset_code` once this many deltas
  // are written; 0 instead of the response headers.
  int reset_after_deltas = -1;
  std::uint32_t reset_code = 0x2;  // INTERNAL_ERROR
  // Kind::stream: put before every delta's text, to tell the streams apart.
  std::string text_prefix{};

  static H2Answer stream() { return {}; }
  // Status 200 with these server-sent events as the whole body (a fixture of the wire format).
  static H2Answer events(std::string sse) {
    return {.kind = Kind::status, .body = std::move(sse), .content_type = "text/event-stream"};
  }
  H2Answer with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  // An OpenAI error body {"error": {"message", "type", "param", "code"}} with the status.
  static H2Answer error(int status, const std::string& message,
                        const std::string& type = "server_error");
  static H2Answer drop_after(int deltas) { return {.drop_after_deltas = deltas}; }
  static H2Answer stall_after(int deltas) { return {.stall_after_deltas = deltas}; }
  static H2Answer with_deltas(int count) { return {.deltas = count}; }
  static H2Answer tagged(std::string prefix) { return {.text_prefix = std::move(prefix)}; }
  static H2Answer reset_after(int deltas, std::uint32_t code = 0x2) {
    return {.reset_after_deltas = deltas, .reset_code = code};
  }
  // Ends the TCP connection as soon as the request's headers arrived, before any answer (over
  // HTTP/1.1 once the whole request arrived).
  static H2Answer drop_at_headers() { return {.kind = Kind::drop_at_headers}; }
};

enum class H2UpstreamProtocol {
  h2,                  // ALPN "h2" only; a client without it is turned away
  http1,               // ALPN picks "http/1.1" whatever else is offered
  http1_without_alpn,  // no ALPN answer at all (an older server)
};

struct H2UpstreamOptions {
  int deltas = 3;
  std::chrono::milliseconds gap{5};
  std::function<std::string(int index)> delta_text{};  // default: "d0", "d1", ...
  int threads = 2;
  std::uint32_t max_concurrent_streams = 100;
  std::vector<H2Answer> script{};
  int goaway_after_streams = 0;  // > 0: GOAWAY (NO_ERROR, last stream = the latest) after so many
  H2UpstreamProtocol protocol = H2UpstreamProtocol::h2;
  std::string certificate_names = "IP:127.0.0.1";  // the names its certificate is good for
};

// One request as it arrived.
struct H2Request {
  std::string method;
  std::string path;
  std::string authority;                       // :authority, or Host over HTTP/1.1
  std::map<std::string, std::string> headers;  // lower-case names, no pseudo-headers
  std::string body;                            // what arrived of it
  int connection = 0;                          // 1-based, in the order connections spoke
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
  int connections() const;            // TLS connections that spoke the protocol
  int answers() const;                // requests answered with a stream (streams begun)
  long long body_bytes_sent() const;  // answer bytes handed to the connections, all streams

  int request_count() const;  // requests whose headers arrived
  // The requests whose body ended or whose connection was dropped, in that order.
  std::vector<H2Request> requests() const;
  int resets() const;              // RST_STREAM frames received from clients
  int closed_connections() const;  // connections ended, by either side
  int completed_streams() const;   // stream answers sent to their end

  // Ends every open connection as drop_after() does (whatever their streams are doing); returns
  // once each has ended its side.
  void hang_up_all();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace pellora::test_support
