// How a relayed stream meets the faults of an HTTPS upstream, whichever client carries it: the
// request has one shape, a status or a lost connection before any answer byte is retried once
// (a status the service will not change is not), a connection lost after deltas ends with the
// error line, GOAWAY moves later streams to a new connection without losing one, a client that
// vanishes ends its upstream stream, and a TLS server without HTTP/2 still streams.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/log.h"
#include "backend/service/context.h"
#include "backend/upstream/openai_client.h"
#include "tests/backend/chat_harness.h"
#include "tests/support/h2_upstream.h"

namespace pellora::backend {
namespace {

using chat_testing::count_records;
using namespace std::chrono_literals;
using chat_testing::chat_body;
using chat_testing::ChatHarness;
using chat_testing::json;
using chat_testing::RawStreamClient;
using chat_testing::StreamAnswer;
using chat_testing::wait_until;
using test_support::H2Answer;
using test_support::H2Upstream;
using test_support::H2UpstreamProtocol;

constexpr const char* API_KEY = "sk-h2-faults-secret-7731";

std::string url_of(const H2Upstream& upstream, const std::string& prefix = "/v1") {
  return "https://127.0.0.1:" + std::to_string(upstream.port()) + prefix;
}

// A backend with one I/O loop (so its streams share that loop's connections) on `upstream`.
std::unique_ptr<ChatHarness> backend_on(const H2Upstream& upstream,
                                        const std::string& prefix = "/v1") {
  Settings settings;
  settings.openai_api_key = API_KEY;
  settings.openai_base_url = url_of(upstream, prefix);
  settings.upstream_ca_file = upstream.ca_file();
  settings.max_requests_per_minute = 100000;
  ServerOptions options;
  options.io_threads = 1;
  return std::make_unique<ChatHarness>(settings, false, options);
}

// The shared OpenAI client, replaced by one with a short silence time-out and no retry pause.
void use_short_timeout(const ChatHarness& h, const H2Upstream& upstream,
                       std::chrono::milliseconds timeout) {
  OpenAIClientOptions options;
  options.api_key = API_KEY;
  options.base_url = upstream.base_url();
  options.ca_file = upstream.ca_file();
  options.timeout = timeout;
  options.retry_pause = 1ms;
  chat_testing::use_client_options(*h.server, options);
}

std::vector<std::string> types_with(int deltas, const std::string& last) {
  std::vector<std::string> types = {"start"};
  for (int i = 0; i < deltas; ++i) types.push_back("delta");
  types.push_back(last);
  return types;
}

std::string text_of(int deltas) {
  std::string text;
  for (int i = 0; i < deltas; ++i) text += "d" + std::to_string(i);
  return text;
}

json error_line(const std::string& kind) {
  return {{"type", "error"}, {"message", "AI request failed (" + kind + ")."}};
}

// Whole: start, d0 .. d<deltas-1> in order, done.
void expect_whole(const StreamAnswer& answer, int deltas = 3) {
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.all_lines_parsed);
  EXPECT_EQ(answer.types(), types_with(deltas, "done")) << answer.body;
  EXPECT_EQ(answer.text(), text_of(deltas));
}

// One failure: the error line of `kind` last, logged once as ERROR with `logged` in it, and
// the key nowhere.
void expect_failed(const StreamAnswer& answer, const ScopedLogCapture& logs, int deltas,
                   const std::string& kind, const std::string& logged) {
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.all_lines_parsed);
  EXPECT_EQ(answer.types(), types_with(deltas, "error")) << answer.body;
  EXPECT_EQ(answer.text(), text_of(deltas));
  if (!answer.lines.empty()) {
    // The fixed line, plus the reason a person can act on.
    json fixed = answer.last();
    EXPECT_FALSE(fixed.value("reason", std::string()).empty()) << answer.body;
    fixed.erase("reason");
    EXPECT_EQ(fixed, error_line(kind));
  }
  EXPECT_EQ(count_records(logs, " ERROR Chat stream failed"), 1) << logs.text();
  EXPECT_NE(logs.text().find(logged), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find(API_KEY), std::string::npos);
  EXPECT_EQ(answer.body.find("sk-"), std::string::npos);
}

TEST(UpstreamH2Faults, TheRequestHasOneShapeOverEveryProtocol) {
  struct Case {
    const char* what;
    H2UpstreamProtocol protocol;
    std::string prefix;
    std::size_t attachment_chars;
  };
  const Case cases[] = {
      {"HTTP/2", H2UpstreamProtocol::h2, "/v1", 0},
      {"HTTP/2 under a gateway path", H2UpstreamProtocol::h2, "/gateway/openai/v1", 0},
      // Far past the 64 KiB a stream may send before the server's window updates.
      {"HTTP/2 with a body past the flow-control window", H2UpstreamProtocol::h2, "/v1",
       512 * 1024},
      {"HTTP/1.1 chosen by ALPN", H2UpstreamProtocol::http1, "/v1", 0},
      {"HTTP/1.1 without ALPN", H2UpstreamProtocol::http1_without_alpn, "/v1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    H2Upstream upstream({.protocol = c.protocol});
    auto h = backend_on(upstream, c.prefix);
    const std::string data(c.attachment_chars, 'A');
    json extra = json::object();
    if (!data.empty()) {
      extra["attachments"] = {
          {{"filename", "notes.txt"}, {"mime_type", "text/plain"}, {"data_base64", data}}};
    }
    expect_whole(h->post_stream(chat_body("Hello", extra)));

    const auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, c.prefix + "/responses");
    EXPECT_EQ(request.authority, "127.0.0.1:" + std::to_string(upstream.port()));
    const auto header = [&](const std::string& name) {
      const auto it = request.headers.find(name);
      return it == request.headers.end() ? std::string("(missing)") : it->second;
    };
    EXPECT_EQ(header("authorization"), std::string("Bearer ") + API_KEY);
    EXPECT_EQ(header("content-type"), "application/json");
    EXPECT_EQ(header("accept"), "text/event-stream");
    EXPECT_EQ(header("user-agent"), "Pellora-Backend");
    EXPECT_EQ(request.headers.count("expect"), 0u);
    if (request.headers.count("content-length")) {
      EXPECT_EQ(header("content-length"), std::to_string(request.body.size()));
    }
    const json body = json::parse(request.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << request.body.substr(0, 200);
    EXPECT_EQ(body.value("stream", false), true);
    EXPECT_EQ(body.value("model", ""), "gpt-5.4-mini");
    ASSERT_TRUE(body.contains("input") && body["input"].is_array() && !body["input"].empty());
    EXPECT_NE(body["input"].back().dump().find("Hello"), std::string::npos);
    if (!data.empty()) {
      EXPECT_NE(request.body.find(";base64," + data + "\""), std::string::npos)
          << "the attachment did not arrive whole: " << request.body.size() << " bytes";
    }
  }
}

TEST(UpstreamH2Faults, StatusAnswersAreRetriedOnlyWhenTheServiceMayRecover) {
  struct Case {
    const char* what;
    std::vector<H2Answer> script;
    int requests;
    std::string logged;  // empty: the stream succeeds
  };
  const std::vector<Case> cases = {
      {"500 then the stream", {H2Answer::error(500, "boom")}, 2, ""},
      {"429 then the stream",
       {H2Answer::error(429, "Rate limit reached for requests", "rate_limit_error")},
       2,
       ""},
      {"500 twice",
       {H2Answer::error(500, "boom"), H2Answer::error(500, "boom again")},
       2,
       "APIStatusError: Error code: 500 - boom again"},
      {"400 at once",
       {H2Answer::error(400, "Invalid input", "invalid_request_error")},
       1,
       "APIStatusError: Error code: 400 - Invalid input"},
      {"401 at once",
       {H2Answer::error(401, "Incorrect API key provided", "invalid_request_error")},
       1,
       "APIStatusError: Error code: 401 - Incorrect API key provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedLogCapture logs;
    H2Upstream upstream({.script = c.script});
    auto h = backend_on(upstream);
    const auto answer = h->post_stream(chat_body());
    if (c.logged.empty()) {
      expect_whole(answer);
      EXPECT_EQ(count_records(logs, "ERROR"), 0) << logs.text();
      EXPECT_EQ(upstream.answers(), 1);
    } else {
      expect_failed(answer, logs, 0, "APIStatusError", c.logged);
      EXPECT_EQ(upstream.answers(), 0);
    }
    // The error line is written after the last attempt: no request can still be on its way.
    EXPECT_EQ(upstream.request_count(), c.requests);
    EXPECT_TRUE(h->healthy());
  }
}

TEST(UpstreamH2Faults, AConnectionLostAfterDeltasEndsWithTheErrorLine) {
  struct Case {
    const char* what;
    H2UpstreamProtocol protocol;
    int deltas_before_loss;
  };
  const Case cases[] = {
      {"HTTP/2 after one delta", H2UpstreamProtocol::h2, 1},
      {"HTTP/2 after three deltas", H2UpstreamProtocol::h2, 3},
      {"HTTP/1.1 over TLS after two deltas", H2UpstreamProtocol::http1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedLogCapture logs;
    H2Upstream upstream({.deltas = 6,
                         .script = {H2Answer::drop_after(c.deltas_before_loss)},
                         .protocol = c.protocol});
    auto h = backend_on(upstream);
    const auto answer = h->post_stream(chat_body());
    expect_failed(answer, logs, c.deltas_before_loss, "APIConnectionError", "Connection error");
    // Part of the answer reached the client: it is not asked for again.
    EXPECT_EQ(upstream.request_count(), 1);
    EXPECT_TRUE(h->healthy());
  }
}

TEST(UpstreamH2Faults, AConnectionLostBeforeAnyEventIsRetriedOnANewConnection) {
  struct Case {
    const char* what;
    std::vector<H2Answer> script;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"at the request's headers", {H2Answer::drop_at_headers()}, true},
      {"after the response headers", {H2Answer::drop_after(0)}, true},
      {"twice", {H2Answer::drop_at_headers(), H2Answer::drop_at_headers()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedLogCapture logs;
    H2Upstream upstream({.script = c.script});
    auto h = backend_on(upstream);
    const auto answer = h->post_stream(chat_body());
    if (c.succeeds) {
      expect_whole(answer);
      EXPECT_EQ(count_records(logs, "ERROR"), 0) << logs.text();
    } else {
      expect_failed(answer, logs, 0, "APIConnectionError", "Connection error");
    }
    EXPECT_EQ(upstream.request_count(), 2);
    EXPECT_EQ(upstream.connections(), 2);
    const auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connection, 1);
    EXPECT_EQ(requests[1].connection, 2);
    // The repeat is the same request.
    EXPECT_EQ(requests[1].path, requests[0].path);
    EXPECT_EQ(requests[1].headers, requests[0].headers);
    if (c.script[0].kind != H2Answer::Kind::drop_at_headers) {
      EXPECT_EQ(requests[1].body, requests[0].body);
    }
  }
}

TEST(UpstreamH2Faults, SilenceFailsTheStreamAfterTheTimeOut) {
  struct Case {
    const char* what;
    std::vector<H2Answer> script;
    int deltas;
    int requests;
  };
  const std::vector<Case> cases = {
      {"silent after a delta", {H2Answer::stall_after(1)}, 1, 1},
      // Nothing of an answer arrived: asked once more, then given up.
      {"silent before any event", {H2Answer::stall_after(0), H2Answer::stall_after(0)}, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedLogCapture logs;
    H2Upstream upstream({.script = c.script});
    auto h = backend_on(upstream);
    use_short_timeout(*h, upstream, 500ms);
    const auto answer = h->post_stream(chat_body());
    expect_failed(answer, logs, c.deltas, "APITimeoutError", "timed out");
    EXPECT_EQ(upstream.request_count(), c.requests);
  }
}

TEST(UpstreamH2Faults, AfterGoawayEveryStreamStillFinishesWhole) {
  ScopedLogCapture logs;
  constexpr int PER_CONNECTION = 2;
  H2Upstream upstream({.deltas = 3, .gap = 10ms, .goaway_after_streams = PER_CONNECTION});
  auto h = backend_on(upstream);
  // One after another: the third must leave the connection that said GOAWAY after the second.
  for (int i = 0; i < 3; ++i) expect_whole(h->post_stream(chat_body()));
  EXPECT_EQ(upstream.connections(), 2);

  // Then several at once, racing the GOAWAY of the connection they were opened on.
  constexpr int AT_ONCE = 6;
  auto clients = chat_testing::open_streams(h->server->port(), AT_ONCE);
  for (auto& client : clients) {
    ASSERT_TRUE(client->read_until("\"type\": \"done\"")) << client->received();
    const std::string& body = client->received();
    EXPECT_TRUE(chat_testing::has_deltas_in_order(body, 3));
    EXPECT_EQ(body.find("\"type\": \"error\""), std::string::npos) << body;
  }
  const int streams = 3 + AT_ONCE;
  EXPECT_EQ(upstream.answers(), streams);
  EXPECT_EQ(upstream.completed_streams(), streams);
  // No connection carried more streams than it allowed.
  EXPECT_GE(upstream.connections(), (streams + PER_CONNECTION - 1) / PER_CONNECTION);
  EXPECT_EQ(count_records(logs, "ERROR"), 0) << logs.text();
}

struct VanishCase {
  const char* what;
  H2UpstreamProtocol protocol;
  H2Answer first;
  std::string read_until;
};

const VanishCase VANISH_CASES[] = {
    // Long enough that only an ended stream fails to complete while the test runs.
    {"HTTP/2 while deltas flow", H2UpstreamProtocol::h2, H2Answer::with_deltas(400),
     "\"delta\": \"d2\""},
    {"HTTP/2 while the upstream is silent", H2UpstreamProtocol::h2, H2Answer::stall_after(1),
     "\"delta\": \"d0\""},
    {"HTTP/1.1 over TLS while deltas flow", H2UpstreamProtocol::http1, H2Answer::with_deltas(400),
     "\"delta\": \"d2\""},
    {"HTTP/1.1 over TLS while the upstream is silent", H2UpstreamProtocol::http1,
     H2Answer::stall_after(1), "\"delta\": \"d0\""},
};

// A stream whose client closes its connection after `read_until`; returns once the backend has
// let the client go.
void vanish(const VanishCase& c, H2Upstream& upstream, const ChatHarness& h,
            const ScopedLogCapture& logs) {
  RawStreamClient client(h.server->port(), chat_body().dump());
  ASSERT_TRUE(client.read_until(c.read_until)) << client.received();
  client.close();
  ASSERT_TRUE(wait_until([&] {
    return count_records(logs, " INFO Client disconnected from stream") == 1;
  })) << logs.text();
  EXPECT_EQ(count_records(logs, "ERROR"), 0) << logs.text();
  EXPECT_EQ(upstream.completed_streams(), 0);
}

// The gone client's upstream stream is ended, at the latest before the next stream is served on
// the connection, and that next stream is served whole.
TEST(UpstreamH2Faults, AClientThatVanishesIsLetGoAndTheNextStreamIsServed) {
  for (const auto& c : VANISH_CASES) {
    SCOPED_TRACE(c.what);
    ScopedLogCapture logs;
    H2Upstream upstream({.deltas = 3, .gap = 10ms, .script = {c.first}, .protocol = c.protocol});
    auto h = backend_on(upstream);
    vanish(c, upstream, *h, logs);

    expect_whole(h->post_stream(chat_body()));
    EXPECT_TRUE(upstream.resets() >= 1 || upstream.closed_connections() >= 1);
    // The vanished stream never ran to its end.
    EXPECT_EQ(upstream.completed_streams(), 1);
    EXPECT_EQ(upstream.request_count(), 2);
  }
}

// With no other stream to carry the news: the gone client's stream is reset (HTTP/2), or its
// connection closed (HTTP/1.1), within a few seconds.
void expect_ended_at_once(H2UpstreamProtocol protocol) {
  for (const auto& c : VANISH_CASES) {
    if (c.protocol != protocol) continue;
    SCOPED_TRACE(c.what);
    ScopedLogCapture logs;
    H2Upstream upstream({.deltas = 3, .gap = 10ms, .script = {c.first}, .protocol = c.protocol});
    auto h = backend_on(upstream);
    vanish(c, upstream, *h, logs);
    // Over HTTP/2 the stream alone ends; its connection stays for other streams.
    const bool h2 = protocol == H2UpstreamProtocol::h2;
    EXPECT_TRUE(wait_until(
        [&] { return h2 ? upstream.resets() >= 1 : upstream.closed_connections() >= 1; }, 3s));
    EXPECT_EQ(upstream.completed_streams(), 0);
    if (h2) {
      EXPECT_EQ(upstream.closed_connections(), 0);
    }
  }
}

TEST(UpstreamH2Faults, AClientThatVanishesOverHttp1EndsItsUpstreamConnectionAtOnce) {
  expect_ended_at_once(H2UpstreamProtocol::http1);
}

// The stream is reset at once, not when the connection is next used: the service stops making
// an answer nobody reads, and the connection's slot is free again.
TEST(UpstreamH2Faults, AClientThatVanishesOverHttp2ResetsItsUpstreamStreamAtOnce) {
  expect_ended_at_once(H2UpstreamProtocol::h2);
}

// The server resets one stream: after deltas that is the stream's failure; before any answer
// (REFUSED_STREAM: not processed) it is asked again.
TEST(UpstreamH2Faults, AStreamResetByTheServerFailsOrIsRetried) {
  constexpr std::uint32_t INTERNAL_ERROR = 0x2;
  constexpr std::uint32_t REFUSED_STREAM = 0x7;
  struct Case {
    const char* what;
    std::vector<H2Answer> script;
    int deltas;  // -1: the stream succeeds
    int requests;
    int most_connections;
  };
  const std::vector<Case> cases = {
      {"after two deltas", {H2Answer::reset_after(2, INTERNAL_ERROR)}, 2, 1, 1},
      // The repeat may go on a new connection.
      {"refused before the answer", {H2Answer::reset_after(0, REFUSED_STREAM)}, -1, 2, 2},
      {"failed before the answer", {H2Answer::reset_after(0, INTERNAL_ERROR)}, -1, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedLogCapture logs;
    H2Upstream upstream({.script = c.script});
    auto h = backend_on(upstream);
    const auto answer = h->post_stream(chat_body());
    if (c.deltas < 0) {
      expect_whole(answer);
      EXPECT_EQ(count_records(logs, "ERROR"), 0) << logs.text();
    } else {
      expect_failed(answer, logs, c.deltas, "APIConnectionError", "Connection error");
    }
    EXPECT_EQ(upstream.request_count(), c.requests);
    // A stream's reset leaves its connection to the other streams.
    expect_whole(h->post_stream(chat_body()));
    EXPECT_LE(upstream.connections(), c.most_connections);
  }
}

// A connection lost under several streams fails each of them that had begun its answer, each
// with its own error line; the next stream opens a new connection.
TEST(UpstreamH2Faults, AConnectionLostUnderSeveralStreamsFailsEachOfThem) {
  ScopedLogCapture logs;
  constexpr int STREAMS = 3;
  const H2Answer LONG = H2Answer::with_deltas(1000);
  H2Upstream upstream({.deltas = 3, .gap = 10ms, .script = {LONG, LONG, LONG}});
  auto h = backend_on(upstream);
  std::vector<std::unique_ptr<RawStreamClient>> clients;
  for (int i = 0; i < STREAMS; ++i) {
    clients.push_back(std::make_unique<RawStreamClient>(h->server->port(), chat_body().dump()));
    ASSERT_TRUE(clients.back()->read_until("\"delta\": \"d1\"")) << clients.back()->received();
  }
  ASSERT_EQ(upstream.connections(), 1);
  upstream.hang_up_all();
  for (auto& client : clients) {
    ASSERT_TRUE(client->read_until(
        "{\"type\": \"error\", \"message\": \"AI request failed (APIConnectionError).\", "
        "\"reason\": \"Connection failed: "))
        << client->received();
    EXPECT_EQ(client->received().find("\"type\": \"done\""), std::string::npos);
  }
  EXPECT_EQ(count_records(logs, " ERROR Chat stream failed"), STREAMS) << logs.text();
  EXPECT_EQ(upstream.request_count(), STREAMS);

  expect_whole(h->post_stream(chat_body()));
  EXPECT_EQ(upstream.connections(), 2);
  EXPECT_EQ(upstream.requests().back().connection, 2);
}

// Streams multiplexed on one connection, their deltas large enough to span several frames and
// TLS records, each keep their own text in their own order.
TEST(UpstreamH2Faults, StreamsOnOneConnectionKeepTheirOwnText) {
  constexpr int STREAMS = 8;
  constexpr int DELTAS = 8;
  const std::string filler(9000, 'x');
  std::vector<H2Answer> script = {H2Answer::stream()};
  for (int i = 0; i < STREAMS; ++i)
    script.push_back(H2Answer::tagged("s" + std::to_string(i) + "-"));
  H2Upstream upstream({.deltas = DELTAS,
                       .gap = 1ms,
                       .delta_text = [&](int i) { return "d" + std::to_string(i) + ":" + filler; },
                       .script = script});
  auto h = backend_on(upstream);
  // The first stream opens the connection the others then share.
  EXPECT_EQ(h->post_stream(chat_body()).types(), types_with(DELTAS, "done"));

  std::vector<StreamAnswer> answers(STREAMS);
  std::vector<std::thread> threads;
  for (int i = 0; i < STREAMS; ++i) {
    threads.emplace_back([&, i] { answers[i] = h->post_stream(chat_body()); });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string> tags;
  for (const auto& answer : answers) {
    ASSERT_EQ(answer.types(), types_with(DELTAS, "done")) << answer.body.substr(0, 300);
    const std::string first = answer.lines[1]["delta"].get<std::string>();
    const std::string tag = first.substr(0, first.find('-') + 1);
    tags.insert(tag);
    for (int i = 0; i < DELTAS; ++i) {
      // Compared whole, reported short: a mixed-up delta is 9 KB of text.
      EXPECT_TRUE(answer.lines[1 + i]["delta"].get<std::string>() ==
                  tag + "d" + std::to_string(i) + ":" + filler)
          << "delta " << i << " of the stream tagged " << tag
          << " is not its own: " << answer.lines[1 + i]["delta"].get<std::string>().substr(0, 40);
    }
  }
  EXPECT_EQ(tags.size(), static_cast<std::size_t>(STREAMS));
  EXPECT_EQ(upstream.connections(), 1);
}

TEST(UpstreamH2Faults, ATlsServerWithoutHttp2StillStreams) {
  struct Case {
    const char* what;
    H2UpstreamProtocol protocol;
  };
  const Case cases[] = {
      {"HTTP/1.1 chosen by ALPN", H2UpstreamProtocol::http1},
      {"no ALPN", H2UpstreamProtocol::http1_without_alpn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedLogCapture logs;
    H2Upstream upstream({.deltas = 4, .gap = 10ms, .protocol = c.protocol});
    auto h = backend_on(upstream);
    // One after another, then several at once.
    for (int i = 0; i < 2; ++i) expect_whole(h->post_stream(chat_body()), 4);
    constexpr int AT_ONCE = 4;
    auto clients = chat_testing::open_streams(h->server->port(), AT_ONCE);
    for (auto& client : clients) {
      ASSERT_TRUE(client->read_until("\"type\": \"done\"")) << client->received();
      EXPECT_NE(client->received().find("\"delta\": \"d3\""), std::string::npos);
    }
    EXPECT_EQ(upstream.answers(), 2 + AT_ONCE);
    EXPECT_EQ(upstream.completed_streams(), 2 + AT_ONCE);
    EXPECT_EQ(count_records(logs, "ERROR"), 0) << logs.text();
  }
}

}  // namespace
}  // namespace pellora::backend
