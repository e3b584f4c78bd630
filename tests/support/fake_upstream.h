#pragma once
// A local stand-in for the OpenAI Responses API, for tests and benchmarks.
//
// FakeUpstream listens on 127.0.0.1 on a port of the system's choice, on its own thread, and is
// ready when its constructor returns. It answers POST /v1/responses (and POST /responses) in the
// real wire format: a JSON response object, or, when the reply is a stream (or the request says
// "stream": true), server-sent events ("event: <type>" + "data: <json>", each with "type" and
// "sequence_number").
//
// Every test scripts it: push() queues replies, taken one per request in order; set_default()
// answers when the queue is empty (a request with neither gets a 500 error body). It checks
// "Authorization: Bearer <api_key>" (401 with an OpenAI error body otherwise) and records every
// request body. All members are thread-safe; the server serves many streams at once.
//
//   test_support::FakeUpstream fake;                   // expects fake.api_key()
//   fake.push(Reply::output_text(R"({"status": "final", ...})"));
//   fake.push(Reply::stream({.deltas = {"Hel", "lo"}, .pause = 5ms}));
//   setenv("OPENAI_BASE_URL", fake.base_url().c_str(), 1);
//   ... fake.requests()[0]["model"] ...
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellora::test_support {

struct Citation {
  std::string title{};
  std::string url{};
};

// Token counts of a scripted response; "total_tokens" is their sum.
struct Usage {
  long long input_tokens = 12;
  long long output_tokens = 34;
};

// How a scripted stream ends after its deltas.
enum class StreamEnd {
  completed,              // output_text.done ... response.completed with the full response
  error_event,            // an "error" event, then the body ends
  response_failed,        // a "response.failed" event with the failed response, then the end
  close_mid_event,        // half an event, then the connection is dropped (no final chunk)
  stall,                  // nothing more until release_stalls() or the fake is destroyed
  end_without_completed,  // the item events close normally but no response.completed follows
};

struct StreamScript {
  std::vector<std::string> deltas{};   // response.output_text.delta pieces, in order
  std::chrono::milliseconds pause{0};  // before each delta
  std::size_t hold_after_deltas = 0;   // > 0: after this many deltas, wait for release_stalls()
  std::vector<Citation> citations{};   // url_citation annotations on the message text
  std::vector<std::string> web_searches{};  // one web_search_call item per query, before the text
  Usage usage{};
  StreamEnd end = StreamEnd::completed;
  std::string error_code = "server_error";
  std::string error_message = "The server had an error while processing your request.";
  bool crlf = false;            // end lines with CRLF instead of LF
  bool noise = false;           // legal SSE noise: comments, id:/retry: lines, unknown events
  bool bad_json = false;        // one event whose data is not JSON, before the first delta
  std::size_t chunk_bytes = 0;  // > 0: write the body in pieces of this many bytes
  // > 0: while stalled, write an SSE comment (no event) this often, so that a receiver that has
  // closed the connection shows as client_gone without a word of the answer being sent.
  std::chrono::milliseconds stall_probe{0};
};

// One scripted answer to one request.
struct Reply {
  enum class Kind { json, raw, stream };
  Kind kind = Kind::json;
  int status = 200;
  nlohmann::json body{};   // Kind::json: the response object (or error body) sent as JSON
  std::string raw_body{};  // Kind::raw: sent as is with raw_content_type
  std::string raw_content_type = "application/json";
  StreamScript script{};               // Kind::stream
  std::chrono::milliseconds delay{0};  // wait before answering (to provoke time-outs)
  std::vector<std::pair<std::string, std::string>> headers{};  // sent with any kind

  // A completed response with one message whose output text is `text`. Served as a stream of
  // one delta when the request asks for a stream.
  static Reply output_text(std::string text, Usage usage = {}, std::vector<Citation> citations = {},
                           std::vector<std::string> web_searches = {});
  // Any JSON body with any status, e.g. a hand-made response object.
  static Reply json(nlohmann::json body, int status = 200);
  // An OpenAI error body {"error": {"message", "type", "param", "code"}} with the status.
  static Reply error(int status, std::string message, std::string type = "server_error");
  // Any bytes with any status (for unreadable bodies).
  static Reply raw(int status, std::string body, std::string content_type = "application/json");
  static Reply stream(StreamScript script);

  // Adds a header to the answer ("retry-after", "x-should-retry", ...).
  Reply&& with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }

  Reply&& after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
  }
};

// The finished response object as the fake sends it: "output" holds one web_search_call item per
// query, then one "message" item with one "output_text" part carrying the citations.
nlohmann::json make_response(const std::string& text, const Usage& usage = {},
                             const std::vector<Citation>& citations = {},
                             const std::vector<std::string>& web_searches = {},
                             const std::string& model = "gpt-5.4-mini",
                             const std::string& status = "completed");

// What the fake saw of one stream it served.
struct StreamLog {
  std::size_t bytes_written = 0;
  std::size_t deltas_written = 0;
  bool client_gone = false;  // a write failed: the receiver closed the connection
  bool finished = false;     // the provider returned
};

class FakeUpstream {
 public:
  // `request_wait`: how long a connection may stay quiet before its (next) request; a crowd of
  // streams on a small machine needs longer than the default.
  explicit FakeUpstream(std::string api_key = "sk-fake-upstream-test-key-0042",
                        std::size_t max_threads = 64,
                        std::chrono::seconds request_wait = std::chrono::seconds(1));
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  int port() const { return _port; }
  // "http://127.0.0.1:<port>/v1": the value for OPENAI_BASE_URL.
  std::string base_url() const;
  const std::string& api_key() const { return _api_key; }

  void push(Reply reply);
  void set_default(Reply reply);
  std::size_t pending() const;

  // Bodies of the requests received so far (authorised or not), in arrival order; a body that was
  // not JSON is recorded as a JSON string of its text.
  std::vector<nlohmann::json> requests() const;
  // The same bodies as received, byte for byte (to check member order).
  std::vector<std::string> raw_requests() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // One entry per stream served, in start order.
  std::vector<StreamLog> stream_logs() const;
  // Waits until `count` streams have finished on the server side.
  bool wait_for_finished_streams(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Lets every stalled stream end (it then closes without more events) and every held stream go
  // on with its script. Streams that arrive later are not released by an earlier call.
  void release_stalls();

 private:
  struct Impl;
  friend struct Impl;

  std::string _api_key;
  int _port = 0;
  std::unique_ptr<Impl> _impl;
};

}  // namespace pellora::test_support
