// How an answer that did not simply complete reaches the client, over both upstream paths (curl
// to the HTTP/1.1 fake, the HTTP/2 client to the TLS stand-in): an incomplete answer is done and
// priced with its reason, a stream cut before its closing event is an error, a refusal is read as
// text, the service's retry headers are obeyed, and every error line names its reason.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/log.h"
#include "backend/service/pricing.h"
#include "tests/backend/chat_harness.h"
#include "tests/support/h2_upstream.h"
#include "tests/support/responses_fixtures.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;
using chat_testing::chat_body;
using chat_testing::ChatHarness;
using chat_testing::count_records;
using chat_testing::json;
using chat_testing::StreamAnswer;
using test_support::H2Answer;
using test_support::H2Upstream;
using test_support::Reply;
namespace fx = test_support::fixtures;

// One answer of the upstream, served alike by both stand-ins.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "text/event-stream";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// Gives only the status and the body, so the content type stays text/event-stream and no extra
// headers are sent.
Answer events(std::string sse) { return {200, std::move(sse)}; }
// An HTTP error with a JSON body. The headers in h are the ones that steer the retry, such as
// retry-after or x-should-retry.
Answer failure(int status, std::string body, std::vector<std::pair<std::string, std::string>> h = {}) {
  return {status, std::move(body), "application/json", std::move(h)};
}

// Works in whole seconds, so the real distance to the date can be almost a second shorter than
// asked: called with 3s at 10.9, it takes 10, writes 13, and leaves 2.1 seconds. gmtime_r, not
// local time, has to fill tm because the format ends in a literal GMT.
std::string http_date(std::chrono::seconds from_now) {
  const std::time_t at = std::time(nullptr) + from_now.count();
  std::tm tm{};
  gmtime_r(&at, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// What one request left behind, in the same shape for both transports, so that check can judge
// either without knowing which one ran.
struct Outcome {
  StreamAnswer answer;
  int requests = 0;
  std::chrono::milliseconds took{0};
  std::string log;
  int errors_logged = 0;
};

// Starts with "sk-" because check searches the answer and the log for that prefix; a key of
// another shape could leak unnoticed.
constexpr const char* KEY = "sk-endings-secret-5521";

// Queues every answer before the one client request, so a retry by the service takes the next
// answer in the queue. The log capture is declared first and therefore also covers the harness
// while it starts and stops.
Outcome over_curl(const std::vector<Answer>& answers) {
  ScopedLogCapture logs;
  Settings settings;
  ChatHarness h(settings);
  for (const auto& a : answers) {
    Reply reply = Reply::raw(a.status, a.body, a.content_type);
    reply.headers = a.headers;
    h.fake.push(std::move(reply));
  }
  // Started only once the harness is up, so that start-up time does not count against a case's
  // time limits.
  const auto started = std::chrono::steady_clock::now();
  Outcome out;
  out.answer = h.post_stream(chat_body());
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  out.requests = static_cast<int>(h.fake.request_count());
  out.log = logs.text();
  out.errors_logged = count_records(logs, " ERROR Chat stream failed");
  return out;
}

Outcome over_http2(const std::vector<Answer>& answers) {
  ScopedLogCapture logs;
  test_support::H2UpstreamOptions options;
  for (const auto& a : answers) {
    H2Answer answer{.kind = H2Answer::Kind::status,
                    .status = a.status,
                    .body = a.body,
                    .content_type = a.content_type,
                    .headers = a.headers};
    options.script.push_back(std::move(answer));
  }
  H2Upstream upstream(options);
  Settings settings;
  settings.openai_api_key = KEY;
  settings.openai_base_url = upstream.base_url();
  settings.upstream_ca_file = upstream.ca_file();
  ServerOptions server;
  server.io_threads = 1;
  ChatHarness h(settings, false, server);
  const auto started = std::chrono::steady_clock::now();
  Outcome out;
  out.answer = h.post_stream(chat_body());
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // Counted at the HTTP/2 upstream, because the settings send the service there and not to the
  // harness's own fake.
  out.requests = upstream.request_count();
  out.log = logs.text();
  out.errors_logged = count_records(logs, " ERROR Chat stream failed");
  return out;
}

// One scripted ending and what the client, the upstream and the log must show for it. Cases are
// filled by position, so a new member belongs at the end, with a default, or the existing rows
// shift.
struct Case {
  const char* name;
  std::vector<Answer> answers;
  std::string text;               // the deltas together
  // Only the members named here are compared; others in the line are ignored, apart from the
  // "incomplete" and "reason" checks in check.
  json last;                      // members the last line must have (with these values)
  // Must be filled in for every case that ends in an error, since check fails an error line for
  // which no reason is expected.
  std::string reason_has = {};    // part of the error line's "reason"
  // Counts all upstream requests, so 2 means one failed attempt and one retry.
  int requests = 1;
  // Proves that the wait the upstream asked for was kept. It sits a little under that wait, for
  // example 1150 ms for a retry-after-ms of 1200.
  std::chrono::milliseconds at_least{0};
  std::chrono::milliseconds at_most{15000};
  std::string logged = {};        // part of the ERROR record; empty: nothing is logged
};

// The expected credits come from the service's own calculate_credits with default settings, so a
// price change does not break these cases; they pin that the partial answer's usage is charged.
// For 1200 input and 700 output tokens the usage totals 1900.
json priced_done(long long input, long long output, const std::string& reason) {
  const json usage = {{"input_tokens", input}, {"output_tokens", output},
                      {"total_tokens", input + output}};
  return {{"type", "done"},
          {"usage", usage},
          {"credits_used", calculate_credits(Settings{}, "gpt-5.4-mini", usage, 0)},
          {"incomplete", reason}};
}

// The message is the same for each failing HTTP status; what differs between those cases is
// checked through reason_has.
const json ERROR_STATUS = {{"type", "error"}, {"message", "AI request failed (APIStatusError)."}};
const json CUT_OFF = {{"type", "error"}, {"message", "The answer was cut off before it finished."}};

// Builds the whole table on each call, since the date case is only valid close to the moment it
// was made. That date is written before the harness starts, so start-up time and the lost fraction
// of a second both shorten its 3 seconds; hence its lower bound of only 1000 ms. The 90-second
// case must fail within 5 seconds, which shows that it neither waits nor retries. In the
// refused-key case the redaction also takes the full stop that touches the key.
std::vector<Case> cases() {
  // The second answer in the retry cases. Its text "ok" at the client shows that the retry's
  // answer was the one passed on.
  const Answer fine = events(fx::refusal_stream({"ok"}));
  return {
      {"incomplete_at_the_length_limit",
       {events(fx::incomplete_stream({"Long ", "answer"}, "max_output_tokens", 1200, 700))},
       "Long answer",
       priced_done(1200, 700, "max_output_tokens")},
      {"incomplete_by_the_content_filter",
       {events(fx::incomplete_stream({"Half"}, "content_filter", 40, 3))},
       "Half",
       priced_done(40, 3, "content_filter")},
      {"cut_between_events",
       {events(fx::cut_stream({"par", "tial"}))},
       "partial",
       CUT_OFF,
       "ended before its final event",
       1, 0ms, 15000ms,
       "Upstream failure"},
      {"cut_inside_an_event",
       {events(fx::cut_stream({"par", "tial"}, true))},
       "partial",
       CUT_OFF,
       "ended before its final event",
       1, 0ms, 15000ms,
       "Upstream failure"},
      {"refusal_in_deltas",
       {events(fx::refusal_stream({"I can't ", "help with that."}))},
       "I can't help with that.",
       {{"type", "done"}}},
      {"refusal_only_at_its_end",
       {events(fx::refusal_stream({"I can't help with that."}, false))},
       "I can't help with that.",
       {{"type", "done"}}},
      {"retry_after_ms",
       {failure(429, fx::error_body("Rate limit reached.", "requests", "rate_limit_exceeded"),
                {{"retry-after-ms", "1200"}}),
        fine},
       "ok",
       {{"type", "done"}},
       "", 2, 1150ms},
      {"retry_after_seconds",
       {failure(503, fx::error_body("The engine is overloaded.", "server_error", ""),
                {{"retry-after", "2"}}),
        fine},
       "ok",
       {{"type", "done"}},
       "", 2, 1950ms},
      {"retry_after_http_date",
       {failure(429, fx::error_body("Slow down.", "requests", "rate_limit_exceeded"),
                {{"retry-after", http_date(3s)}}),
        fine},
       "ok",
       {{"type", "done"}},
       "", 2, 1000ms},
      {"retry_after_beyond_the_cap_fails_at_once",
       {failure(429, fx::error_body("Rate limit reached.", "requests", "rate_limit_exceeded"),
                {{"retry-after", "90"}})},
       "",
       ERROR_STATUS,
       "Service busy (429): Rate limit reached. Try again in 90 s.",
       1, 0ms, 5000ms,
       "429"},
      {"quota_used_up_is_not_retried",
       {failure(429,
                fx::error_body("You exceeded your current quota.", "insufficient_quota",
                               "insufficient_quota"),
                {{"x-should-retry", "false"}})},
       "",
       ERROR_STATUS,
       "Quota used up (429): You exceeded your current quota.",
       1, 0ms, 15000ms,
       "429"},
      {"should_retry_true_retries_a_conflict",
       {failure(409, fx::error_body("Conflict.", "invalid_request_error", ""),
                {{"x-should-retry", "true"}}),
        fine},
       "ok",
       {{"type", "done"}},
       "", 2},
      {"key_refused_names_no_key",
       {failure(401, fx::error_body("Incorrect API key provided: sk-proj-****abcd. Find your key.",
                                    "invalid_request_error", "invalid_api_key"))},
       "",
       ERROR_STATUS,
       "Key refused (401): Incorrect API key provided: [redacted] Find your key.",
       1, 0ms, 15000ms,
       "401"},
      {"context_too_long",
       {failure(400, fx::error_body("This model's maximum context length is 400000 tokens.",
                                    "invalid_request_error", "context_length_exceeded"))},
       "",
       ERROR_STATUS,
       "Context too long (400): This model's maximum context length is 400000 tokens.",
       1, 0ms, 15000ms,
       "400"},
      {"nested_error_event",
       {events(fx::nested_error_stream({"a"}, "context_length_exceeded", "Too long."))},
       "a",
       {{"type", "error"}, {"message", "AI request failed (RuntimeError)."}},
       "Context too long (context_length_exceeded): Too long.",
       1, 0ms, 15000ms,
       "RuntimeError"},
  };
}

// An ASSERT here leaves only this function, so the calling loop still goes on to the next case.
void check(const Case& c, const Outcome& out) {
  const StreamAnswer& answer = out.answer;
  // Also 200 for the error cases: the upstream fails after the client's stream has begun, so only
  // the last line can tell.
  ASSERT_EQ(answer.status, 200);
  ASSERT_FALSE(answer.lines.empty());
  EXPECT_TRUE(answer.all_lines_parsed);
  EXPECT_EQ(answer.types().front(), "start");
  EXPECT_EQ(answer.text(), c.text);
  const json last = answer.last();
  for (const auto& [name, value] : c.last.items()) {
    // A missing member reads as null and so fails against the expected value instead of throwing.
    EXPECT_EQ(last.value(name, json()), value) << name << " in " << last.dump();
  }
  if (!c.reason_has.empty()) {
    EXPECT_NE(last.value("reason", std::string()).find(c.reason_has), std::string::npos)
        << last.dump();
  } else if (last["type"] == "error") {
    ADD_FAILURE() << "unexpected " << last.dump();
  }
  // Refusals and retried answers are whole, so their done line must not carry the mark of a
  // partial one.
  if (last["type"] == "done" && !c.last.contains("incomplete")) {
    EXPECT_FALSE(last.contains("incomplete")) << last.dump();
  }
  EXPECT_EQ(out.requests, c.requests);
  EXPECT_GE(out.took, c.at_least);
  EXPECT_LE(out.took, c.at_most);
  if (c.logged.empty()) {
    EXPECT_EQ(out.errors_logged, 0) << out.log;
  } else {
    // Exactly one record, so a failure reported at two levels of the service would be caught.
    EXPECT_EQ(out.errors_logged, 1) << out.log;
    EXPECT_NE(out.log.find(c.logged), std::string::npos) << out.log;
  }
  // The prefix covers both the configured key and the key fragment that the 401 case's upstream
  // message quotes.
  EXPECT_EQ(answer.body.find("sk-"), std::string::npos) << answer.body;
  EXPECT_EQ(out.log.find("sk-"), std::string::npos);
}

TEST(ChatStreamEndings, OverCurlEachEndingIsToldAsItWas) {
  // Built anew for each case, so an HTTP date counts from the moment of its own request.
  for (std::size_t i = 0; i < cases().size(); ++i) {
    // Copied, not bound by reference: the vector returned by cases() is gone at the end of this
    // statement.
    const Case c = cases()[i];
    SCOPED_TRACE(c.name);
    check(c, over_curl(c.answers));
  }
}

// Runs the same table as the curl test, so an ending that the two transports report differently
// fails in one of them.
TEST(ChatStreamEndings, OverHttp2EachEndingIsToldAsItWas) {
  // Built anew for each case, so an HTTP date counts from the moment of its own request.
  for (std::size_t i = 0; i < cases().size(); ++i) {
    const Case c = cases()[i];
    SCOPED_TRACE(c.name);
    check(c, over_http2(c.answers));
  }
}

}  // namespace
}  // namespace pellora::backend
