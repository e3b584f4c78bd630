// What GET /metrics counts, against a real server and the fake upstream: each case sends a few
// requests and every counter of requests, stream outcomes and refusals must rise by exactly what
// it sent (and the others not at all).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/backend/chat_harness.h"
#include "tests/backend/http/raw_client.h"
#include "tests/backend/metrics/metrics_scrape.h"
#include "tests/support/loopback_http.h"
#include "tests/support/responses_fixtures.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;
using chat_testing::chat_body;
using chat_testing::ChatHarness;
using chat_testing::wait_until;
using metrics_testing::scrape;
using metrics_testing::Series;
using metrics_testing::value_of;
using test_support::Reply;
namespace fx = test_support::fixtures;

// Scrapes a running server before and after some traffic and requires the difference to equal a
// map from series name to rise. The table in cases() pairs settings and traffic with the full set
// of expected rises, and one test runs each entry on its own harness with scripted upstream
// replies. Because rises() leaves out unchanged series, plain map equality catches a missing count
// and a surplus one alike. Counts may land shortly after the client has its answer, so the table's
// comparison is polled. Two further tests cover the connection cap, where the scrape competes for
// the only slot, and gauges read while a stream is held open.
const char* const QUESTION =
    R"({"status": "question", "topic": "Budget", "question_type": "numeric", )"
    R"("question": "What is your maximum budget?", "options": [], "allows_custom": false, )"
    R"("reason": "Budget narrows the choice", "final_prompt": "", "summary": ""})";

// These helpers spell a series exactly as the scrape does, label order and quotes included,
// because the text is the map key. For example, ("/clarify", 405) gives
// pellora_http_requests_total{route="/clarify",status="405"}.
std::string requests(const std::string& route, int status) {
  return "pellora_http_requests_total{route=\"" + route + "\",status=\"" + std::to_string(status) +
         "\"}";
}
std::string streams(const std::string& outcome) {
  return "pellora_chat_streams_total{outcome=\"" + outcome + "\"}";
}
std::string stream_errors(const std::string& cause) {
  return "pellora_chat_stream_errors_total{cause=\"" + cause + "\"}";
}
std::string refusals(const std::string& limit) {
  return "pellora_rate_limit_refusals_total{limit=\"" + limit + "\"}";
}

// Every series of these families is checked: one a case does not name must stay as it was.
const std::vector<std::string> CHECKED_FAMILIES = {"pellora_http_requests_total{",
                                                   "pellora_chat_streams_total{",
                                                   "pellora_chat_stream_errors_total{",
                                                   "pellora_rate_limit_refusals_total{",
                                                   "pellora_upstream_retries_total{",
                                                   "pellora_chat_first_delta_seconds_count",
                                                   "pellora_upstream_exchange_seconds_count{"};

bool checked(const std::string& series) {
  // The scrapes themselves are requests too.
  if (series.find("route=\"/metrics\"") != std::string::npos) return false;
  // Matches at the start of the name only. The brace or the _count ending keeps out a histogram's
  // buckets and sums, which depend on timing and could not be expected exactly.
  for (const auto& family : CHECKED_FAMILIES) {
    if (series.rfind(family, 0) == 0) return true;
  }
  return false;
}

// A series at 3 before and 5 after gives 2, and an unchanged one gives no entry. A counter that
// fell would show as a negative rise and break the comparison too.
std::map<std::string, double> rises(const Series& before, const Series& after) {
  std::map<std::string, double> out;
  for (const auto& [series, value] : after) {
    if (!checked(series)) continue;
    const double rise = value - value_of(before, series);
    if (rise != 0) out[series] = rise;
  }
  return out;
}

httplib::Headers token(const std::string& value) {
  return {{"X-Pellora-Token", value}};
}

// An empty configure leaves the default settings. The expected map must be complete: a checked
// series that rises without being named fails the case.
struct Case {
  const char* name;
  std::function<void(Settings&)> configure;
  std::function<void(ChatHarness&)> send;
  std::map<std::string, double> expected;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"a done stream",
       {},
       [](ChatHarness& h) {
         // Replies are queued before the request that consumes them; the same order holds in the
         // cases below.
         h.fake.push(Reply::stream({.deltas = {"Hel", "lo"}}));
         EXPECT_EQ(h.post_stream(chat_body()).types().back(), "done");
       },
       {{requests("/chat/stream", 200), 1},
        {streams("done"), 1},
        {"pellora_chat_first_delta_seconds_count", 1},
        {"pellora_upstream_exchange_seconds_count{call=\"stream\"}", 1}}},
      {"an incomplete stream",
       {},
       [](ChatHarness& h) {
         // Text arrives before the stream ends early, so the first-delta count rises as it does
         // for a finished answer; only the outcome label differs.
         h.fake.push(Reply::raw(200,
                                fx::incomplete_stream({"Par", "tial"}, "max_output_tokens", 5, 7),
                                "text/event-stream"));
         EXPECT_EQ(h.post_stream(chat_body()).last().value("incomplete", ""), "max_output_tokens");
       },
       {{requests("/chat/stream", 200), 1},
        {streams("incomplete"), 1},
        {"pellora_chat_first_delta_seconds_count", 1},
        {"pellora_upstream_exchange_seconds_count{call=\"stream\"}", 1}}},
      {"an error by its cause (a status the service will not have retried)",
       {},
       [](ChatHarness& h) {
         // One queued reply is enough because a 400 is not retried. The HTTP status is still 200,
         // as the failure is told inside the stream, and no first delta is counted because no text
         // came.
         h.fake.push(Reply::error(400, "Bad request."));
         EXPECT_EQ(h.post_stream(chat_body()).types().back(), "error");
       },
       {{requests("/chat/stream", 200), 1},
        {streams("error"), 1},
        {stream_errors("APIStatusError"), 1},
        {"pellora_upstream_exchange_seconds_count{call=\"stream\"}", 1}}},
      {"a stream cut before its closing event",
       {},
       [](ChatHarness& h) {
         // The deltas before the cut still count as a first delta, although the outcome is an
         // error.
         h.fake.push(Reply::raw(200, fx::cut_stream({"a", "b"}), "text/event-stream"));
         EXPECT_EQ(h.post_stream(chat_body()).types().back(), "error");
       },
       {{requests("/chat/stream", 200), 1},
        {streams("error"), 1},
        {stream_errors("UpstreamCutOff"), 1},
        {"pellora_chat_first_delta_seconds_count", 1},
        {"pellora_upstream_exchange_seconds_count{call=\"stream\"}", 1}}},
      {"a retried upstream failure",
       {},
       [](ChatHarness& h) {
         // The short retry-after-ms keeps the wait small. Both attempts together count as one
         // upstream exchange and one retry, and the stream ends as done with no error cause.
         h.fake.push(Reply::error(500, "Try again.").with_header("retry-after-ms", "10"));
         h.fake.push(Reply::stream({.deltas = {"ok"}}));
         EXPECT_EQ(h.post_stream(chat_body()).types().back(), "done");
       },
       {{requests("/chat/stream", 200), 1},
        {streams("done"), 1},
        {"pellora_upstream_retries_total{call=\"stream\"}", 1},
        {"pellora_chat_first_delta_seconds_count", 1},
        {"pellora_upstream_exchange_seconds_count{call=\"stream\"}", 1}}},
      {"a client that leaves mid-answer",
       {},
       [](ChatHarness& h) {
         // The upstream stops after "one", so the answer cannot finish before the client leaves.
         h.fake.push(Reply::stream({.deltas = {"one", "two"}, .hold_after_deltas = 1}));
         {
           // The inner block sets the moment of leaving: the client is destroyed at its end,
           // before the wait below.
           test_support::LoopbackHttp client("127.0.0.1", h.server->port());
           client.send("POST", "/chat/stream", chat_body().dump(),
                       {{"Content-Type", "application/json"}});
           // Seeing the first delta proves the stream had begun; leaving sooner might not count a
           // first delta. A failed ASSERT returns from this lambda only.
           ASSERT_TRUE(client.read_until("\"one\"", 10s)) << client.received();
         }
         // The server notices the departure in its own time, so the harness must stay up until the
         // outcome is counted. The expected map names no upstream exchange: an abandoned one must
         // not be recorded.
         EXPECT_TRUE(wait_until(
             [&] { return value_of(scrape(h.server->port()), streams("stopped")) > 0; }));
       },
       {{requests("/chat/stream", 200), 1},
        {streams("stopped"), 1},
        {"pellora_chat_first_delta_seconds_count", 1}}},
      {"a rate-limit refusal",
       [](Settings& s) { s.max_requests_per_minute = 1; },
       [](ChatHarness& h) {
         // One reply serves two requests, since the second is refused before it reaches the
         // upstream. That refusal adds a 429 and a refusal count but no stream outcome.
         h.fake.push(Reply::stream({.deltas = {"ok"}}));
         EXPECT_EQ(h.post_stream(chat_body()).status, 200);
         EXPECT_EQ(h.post_stream(chat_body()).status, 429);
       },
       {{requests("/chat/stream", 200), 1},
        {requests("/chat/stream", 429), 1},
        {refusals("requests"), 1},
        {streams("done"), 1},
        {"pellora_chat_first_delta_seconds_count", 1},
        {"pellora_upstream_exchange_seconds_count{call=\"stream\"}", 1}}},
      {"token failures until their limit",
       [](Settings& s) {
         // With a limit of 2, the two wrong tokens answered 401 fill the window. The next two
         // requests, one wrong and one right, both get 429, which makes the two expected refusals.
         s.backend_token = "tok-metrics";
         s.max_token_failures_per_minute = 2;
       },
       [](ChatHarness& h) {
         auto cli = h.client();
         EXPECT_EQ(cli.Get("/models", token("tok-metrics"))->status, 200);
         for (int i = 0; i < 2; ++i) EXPECT_EQ(cli.Get("/health", token("wrong"))->status, 401);
         // A full window refuses the caller's right token as well.
         EXPECT_EQ(cli.Get("/health", token("wrong"))->status, 429);
         EXPECT_EQ(cli.Get("/models", token("tok-metrics"))->status, 429);
       },
       {{requests("/models", 200), 1},
        {requests("/health", 401), 2},
        {requests("/health", 429), 1},
        {requests("/models", 429), 1},
        {refusals("token_failures"), 2}}},
      {"unknown paths and a wrong method",
       {},
       [](ChatHarness& h) {
         // Paths without a route share the label "other", so the two 404s add up to 2 in one
         // series. A known path called with the wrong method keeps its own label.
         auto cli = h.client();
         EXPECT_EQ(cli.Get("/nowhere")->status, 404);
         EXPECT_EQ(cli.Get("/chat")->status, 404);
         EXPECT_EQ(cli.Get("/clarify")->status, 405);
       },
       {{requests("other", 404), 2}, {requests("/clarify", 405), 1}}},
      {"a body declared larger than any valid request",
       {},
       [](ChatHarness& h) {
         // A raw client is used because the declared body is never sent: the answer must come from
         // the headers alone. It is counted under "other" even though the path is a real route.
         testing::RawClient client(h.server->port());
         ASSERT_TRUE(client.send(
             "POST /chat/stream HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\n"));
         ASSERT_TRUE(client.read_until("\r\n\r\n", 10s));
         EXPECT_EQ(client.status(), 413);
       },
       {{requests("other", 413), 1}}},
      {"a duvizirer step",
       {},
       [](ChatHarness& h) {
         // This call is not streamed, so its exchange carries the label "request" and no stream
         // series rises.
         h.fake.push(Reply::output_text(QUESTION));
         auto r = h.client().Post("/clarify", R"({"original_question": "a laptop"})",
                                  "application/json");
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 200) << r->body;
       },
       {{requests("/clarify", 200), 1},
        {"pellora_upstream_exchange_seconds_count{call=\"request\"}", 1}}},
  };
  return table;
}

TEST(MetricsCounts, EachCounterRisesByExactlyWhatWasSent) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Settings settings;
    if (c.configure) c.configure(settings);
    ChatHarness h(settings);
    ASSERT_TRUE(h.bound);
    // Taken after the server is up and before any traffic. Comparing against it makes counts left
    // from earlier irrelevant.
    const Series before = scrape(h.server->port());
    ASSERT_FALSE(before.empty());
    c.send(h);
    // A stream's request is counted once its body is over, just after its last line went out.
    std::map<std::string, double> got;
    // The result of the wait is not checked, because the comparison after it fails with both maps
    // printed. A count that overshoots never matches, so it runs into the 3 s limit and fails
    // there.
    wait_until(
        [&] {
          got = rises(before, scrape(h.server->port()));
          return got == c.expected;
        },
        3s);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(MetricsCounts, AConnectionRefusedAboveTheCapIsCounted) {
  Settings settings;
  settings.max_connections = 1;
  ChatHarness h(settings);
  ASSERT_TRUE(h.bound);
  const Series before = scrape(h.server->port());
  // Until the server has seen the connection before it close, a new one is refused (and counted)
  // as well: each refusal met on the way is added to what is expected.
  int refused = 0;
  // Connects again and again until a request gets through with 200, and leaves that connection
  // open in client, where it holds the only slot. Each emplace first destroys the previous
  // connection, so a refused attempt does not linger. Waiting for last_text makes sure the needed
  // part of the body has arrived, not just the headers.
  const auto past_the_cap = [&](std::optional<testing::RawClient>& client, const std::string& path,
                                const std::string& last_text) {
    return wait_until([&] {
      client.emplace(h.server->port());
      if (!client->send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n") ||
          !client->read_until("\r\n\r\n", 10s)) {
        ++refused;  // closed at once: the refusal's bytes may be lost to the reset
        return false;
      }
      if (client->status() == 503) {
        ++refused;
        return false;
      }
      return client->read_until(last_text, 10s) && client->status() == 200;
    });
  };
  {
    std::optional<testing::RawClient> first;
    ASSERT_TRUE(past_the_cap(first, "/health", "\"token_required\": false}"));
    // Sends nothing: the refusal comes on connecting, while first still holds the slot. With no
    // path read, it is counted under "other".
    testing::RawClient second(h.server->port());
    ASSERT_TRUE(second.read_until("\r\n\r\n", 10s));
    EXPECT_EQ(second.status(), 503);
  }
  // The block above has closed its connections, but the server may not have seen that yet. This
  // scrape therefore also has to win the slot, and it goes through the helper so that its own
  // refusals are added up.
  std::optional<testing::RawClient> scraper;
  ASSERT_TRUE(past_the_cap(scraper, "/metrics", "# TYPE process_start_time_seconds"));
  const std::string& text = scraper->received();
  // The 1 is the second connection's refusal. If the helper met two more on the way, the expected
  // rise is 3.
  const std::map<std::string, double> expected = {{requests("/health", 200), 1},
                                                  {requests("other", 503), 1 + refused}};
  // Cuts off the response headers, since only the body is metrics text.
  EXPECT_EQ(rises(before, metrics_testing::parse_series(text.substr(text.find("\r\n\r\n")))),
            expected);
}

TEST(MetricsCounts, TheScrapeShowsOpenStreamsAndUpstreamConnectionsWhileTheyLast) {
  ChatHarness h;
  ASSERT_TRUE(h.bound);
  // Holding the answer after its first delta keeps the stream and its upstream connection open for
  // the scrape.
  h.fake.push(Reply::stream({.deltas = {"one", "two"}, .hold_after_deltas = 1}));
  test_support::LoopbackHttp client("127.0.0.1", h.server->port());
  client.send("POST", "/chat/stream", chat_body().dump(), {{"Content-Type", "application/json"}});
  ASSERT_TRUE(client.read_until("\"one\"", 10s)) << client.received();
  const Series during = scrape(h.server->port());
  EXPECT_EQ(value_of(during, "pellora_open_streams"), 1);
  EXPECT_GE(value_of(during, "pellora_upstream_connections{transport=\"curl\"}"), 1);
  EXPECT_EQ(value_of(during, "pellora_draining"), 0);
  // Lets the upstream send the rest. The gauge is then polled, because the client can have the
  // whole answer slightly before the server stops counting the stream as open.
  h.fake.release_stalls();
  EXPECT_TRUE(client.finish(10s).complete);
  EXPECT_TRUE(
      wait_until([&] { return value_of(scrape(h.server->port()), "pellora_open_streams") == 0; }));
}

}  // namespace
}  // namespace pellora::backend
