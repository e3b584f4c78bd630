// Request ids end to end, through the real server and the fake Responses service: the caller's
// X-Request-Id (or one made for it) on every answer, in the start line and in every log record
// of the request; the upstream's x-request-id in the record of its failure.
#include "backend/base/request_id.h"

#include <gtest/gtest.h>

#include "backend/base/log.h"
#include "tests/backend/chat_harness.h"
#include "tests/backend/http/raw_client.h"
#include "tests/support/h2_upstream.h"

namespace pellora::backend {
namespace {

using chat_testing::chat_body;
using chat_testing::ChatHarness;
using chat_testing::json;
using chat_testing::ordered_json;
using test_support::Reply;
using test_support::StreamEnd;
using testing::RawClient;

// After a check of the id functions alone, the tests send requests to running servers and look for
// one id in each place where it must appear. ChatHarness supplies the server, and is_made_id
// recognises an id the server made, since the ids the tests send do not have its form. The log
// tests open a ScopedLogCapture before they send, so that it sees the request's records from the
// first one on.
const char* const JSON_TYPE = "application/json";
// The longest id accepted: with one more character, 129 in all, it is replaced. The parentheses
// matter, since braces would list two characters instead of repeating one.
const std::string MAX_ID(128, 'r');

bool is_made_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

ServerOptions logged(std::uint64_t max_body_bytes = 0) {
  ServerOptions options;
  options.access_log = true;
  options.max_body_bytes = max_body_bytes;
  return options;
}

std::string clarify_body() {
  return json{{"original_question", "plan a trip"}}.dump();
}

TEST(RequestIdTest, WellFormedIds) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},           {"req-123_ABC.x:y+z/w=@q", true},
      {MAX_ID, true},        {MAX_ID + "r", false},
      {"", false},           {"has space", false},
      {"quote\"d", false},   {"line\nbreak", false},
      {"semi;colon", false}, {"ünïcode", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_well_formed_request_id(c.id), c.ok);
    // request_id_for does its own check and does not fail: it hands back a well-formed id
    // unchanged and answers anything else, such as an empty id or one with a line break, with a
    // new id.
    const std::string chosen = request_id_for(c.id);
    if (c.ok) {
      EXPECT_EQ(chosen, c.id);
    } else {
      EXPECT_TRUE(is_made_id(chosen)) << chosen;
    }
  }
  EXPECT_TRUE(is_made_id(request_id_for(std::nullopt)));
  EXPECT_NE(make_request_id(), make_request_id());
}

// Every kind of answer carries the id: the caller's when it is well formed, else a new one.
TEST(RequestIdTest, EveryAnswerCarriesIt) {
  // The limit of 4096 bytes is below the 8000 of the "body too large" row, while the other bodies
  // sent to this server have to fit within it.
  ChatHarness h({}, true, logged(4096));
  ASSERT_TRUE(h.bound);
  Settings one_a_minute;
  one_a_minute.max_requests_per_minute = 1;
  ChatHarness limited(one_a_minute, true);
  limited.fake.set_default(Reply::stream({.deltas = {"Hi"}}));
  ASSERT_EQ(limited.post_stream(chat_body()).status, 200);  // the window is full from here on
  Settings guarded;
  guarded.backend_token = "tok-5e0c9a";
  ChatHarness with_token(guarded, true);
  ChatHarness without_key({}, false);
  // The stream row needs this answer five times, once for each header value sent, so it is set as
  // the default.
  h.fake.set_default(Reply::stream({.deltas = {"Hi"}}));

  struct Case {
    const char* what;
    const ChatHarness* harness;
    const char* method;
    const char* path;
    std::string body;
    int status;
  } cases[] = {
      {"health", &h, "GET", "/health", "", 200},
      {"unknown route", &h, "GET", "/nowhere", "", 404},
      {"wrong method", &h, "GET", "/clarify", "", 405},
      {"body too large", &h, "POST", "/chat/stream", std::string(8000, 'x'), 413},
      {"invalid body", &h, "POST", "/chat/stream", "{\"messages\": 3}", 422},
      {"stream", &h, "POST", "/chat/stream", chat_body().dump(), 200},
      {"rate limit", &limited, "POST", "/chat/stream", chat_body().dump(), 429},
      {"wrong token", &with_token, "GET", "/models", "", 401},
      {"no key", &without_key, "POST", "/clarify", clarify_body(), 503},
  };
  struct Sent {
    std::optional<std::string> header;
    // True when the header must come back unchanged. The other values, including no header at all,
    // must be answered with a made id and not with the text that was sent.
    bool echoed;
  } sent[] = {{"client-7d2e", true},
              {MAX_ID, true},
              {std::nullopt, false},
              {"bad id!", false},
              {MAX_ID + "x", false}};
  for (const auto& s : sent) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " with " + s.header.value_or("(none)"));
      httplib::Headers headers;
      if (s.header) headers.emplace("X-Request-Id", *s.header);
      auto client = c.harness->client();
      const auto result = std::string(c.method) == "GET"
                              ? client.Get(c.path, headers)
                              : client.Post(c.path, headers, c.body, JSON_TYPE);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, c.status);
      // Counted first, because get_header_value gives a single value and would hide a second
      // header with another id.
      ASSERT_EQ(result->get_header_value_count("X-Request-Id"), 1u);
      const std::string id = result->get_header_value("X-Request-Id");
      if (s.echoed) {
        EXPECT_EQ(id, *s.header);
      } else {
        EXPECT_TRUE(is_made_id(id)) << id;
      }
      // /health also answers 200, so the path is checked too. The start line is the text up to the
      // first line break, parsed by itself because the stream is a series of JSON lines and not
      // one document.
      if (c.status == 200 && std::string(c.path) == "/chat/stream") {
        const auto start = ordered_json::parse(result->body.substr(0, result->body.find('\n')));
        EXPECT_EQ(start["type"], "start");
        EXPECT_EQ(start["request_id"], id);
      }
    }
  }
}

// A connection above the cap is refused before any request is read: its 503 has an id too.
TEST(RequestIdTest, ConnectionCapRefusalCarriesOne) {
  Settings settings;
  settings.max_connections = 1;
  ChatHarness h(settings);
  RawClient held(h.server->port());
  // There is no "Connection: close", so under HTTP/1.1 the connection stays open after its answer
  // and keeps the only place taken.
  held.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Request-Id: held-1\r\n\r\n");
  // Reading to the end of the answer makes sure this connection is counted before the next one
  // arrives; otherwise the wrong one could be refused.
  ASSERT_TRUE(held.read_until("\"token_required\": false}", std::chrono::seconds(5)));
  EXPECT_NE(held.received().find("\r\nX-Request-Id: held-1\r\n"), std::string::npos);
  RawClient extra(h.server->port());
  // Nothing is sent on this connection, so the id in the answer can only be one the server made.
  ASSERT_TRUE(extra.read_to_close(std::chrono::seconds(5)));
  EXPECT_EQ(extra.status(), 503);
  const std::string& answer = extra.received();
  const auto at = answer.find("\r\nX-Request-Id: ");
  ASSERT_NE(at, std::string::npos) << answer;
  // The searched text is 16 characters long, its line break included, and the second search starts
  // at at + 2 to skip that line break. With at = 100 the id starts at 116; if the next line break
  // is at 148, the length is 148 - 100 - 16 = 32.
  const std::string id = answer.substr(at + 16, answer.find("\r\n", at + 2) - at - 16);
  EXPECT_TRUE(is_made_id(id)) << id;
  EXPECT_NE(answer.find("{\"detail\": \"Service Unavailable\"}"), std::string::npos) << answer;
}

// Two requests on one keep-alive connection, without ids of their own, get different ones.
TEST(RequestIdTest, MadeIdsDifferPerRequest) {
  ChatHarness h;
  auto client = h.client();
  client.set_keep_alive(true);
  const auto first = client.Get("/health");
  const auto second = client.Get("/health");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(is_made_id(first->get_header_value("X-Request-Id")));
  EXPECT_TRUE(is_made_id(second->get_header_value("X-Request-Id")));
  EXPECT_NE(first->get_header_value("X-Request-Id"), second->get_header_value("X-Request-Id"));
}

// Each failing request's records all carry its id, and the upstream's own id where it sent one.
TEST(RequestIdTest, EveryRecordOfTheRequestCarriesItAndTheUpstreamsId) {
  ChatHarness h({}, true, logged());
  ASSERT_TRUE(h.bound);
  struct Case {
    const char* what;
    Reply reply;
    const char* path;
    std::string body;
    const char* failure_record;  // the record of the failure, up to the upstream's id
    const char* upstream_id;     // empty: the service sent none
  } cases[] = {
      {"status error", Reply::error(400, "Bad input.").with_header("x-request-id", "req_up_400"),
       "/chat/stream", chat_body().dump(), "ERROR Chat stream failed", "req_up_400"},
      {"failed stream",
       Reply::stream({.deltas = {"Par"}, .end = StreamEnd::response_failed})
           .with_header("x-request-id", "req_up_failed"),
       "/chat/stream", chat_body().dump(), "ERROR Chat stream failed", "req_up_failed"},
      {"cut stream",
       Reply::stream({.deltas = {"Par"}, .end = StreamEnd::end_without_completed})
           .with_header("X-Request-Id", "req_up_cut"),
       "/chat/stream", chat_body().dump(), "ERROR Chat stream failed", "req_up_cut"},
      {"no upstream id", Reply::error(400, "Bad input."), "/chat/stream", chat_body().dump(),
       "ERROR Chat stream failed", ""},
      {"interviewer", Reply::error(400, "Bad input.").with_header("x-request-id", "req_up_duv"),
       "/clarify", clarify_body(), "ERROR Duvizirer request failed", "req_up_duv"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    h.fake.push(std::move(c.reply));
    // The number is the row's index, worked out from its address in the array: the third row sends
    // case-2. This works only because c is a reference; a copy would have an address outside the
    // array.
    const std::string ours = std::string("case-") + std::to_string(&c - cases);
    std::vector<std::string> records;
    {
      ScopedLogCapture capture;
      const auto result = h.client().Post(c.path, {{"X-Request-Id", ours}}, c.body, JSON_TYPE);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->get_header_value("X-Request-Id"), ours);
      // The access record is written once the answer is over.
      ASSERT_TRUE(chat_testing::wait_until(
          [&] {
            for (const auto& r : capture.records()) {
              // The access record is recognised by a quote, a space, the status and a space.
              // Without the wait the client could have its answer before this record is written,
              // and the copy below would lack it.
              if (r.find("\" " + std::to_string(result->status) + " ") != std::string::npos) {
                return true;
              }
            }
            return false;
          },
          std::chrono::seconds(5)));
      records = capture.records();
    }
    ASSERT_GE(records.size(), 2u);
    bool failure_seen = false;
    for (const auto& record : records) {
      // A record may run over several lines, and the id belongs at the end of the first, so only
      // that line is checked.
      const std::string first_line = record.substr(0, record.find('\n'));
      EXPECT_TRUE(first_line.ends_with(" request_id=" + ours)) << record;
      if (first_line.find(c.failure_record) == std::string::npos) continue;
      failure_seen = true;
      if (*c.upstream_id) {
        // The upstream's id follows the failure text in brackets, as in "ERROR Chat stream failed
        // (upstream x-request-id req_up_cut)". The script for that row spells the header
        // X-Request-Id, so the name has to be found whatever its case.
        EXPECT_NE(first_line.find(std::string(c.failure_record) + " (upstream x-request-id " +
                                  c.upstream_id + ")"),
                  std::string::npos)
            << record;
      } else {
        // With no upstream id the whole bracket has to be left out, not printed empty.
        EXPECT_EQ(first_line.find("upstream x-request-id"), std::string::npos) << record;
      }
    }
    // Without this, a request that logged no failure would pass, since the checks above would be
    // skipped.
    EXPECT_TRUE(failure_seen);
  }
}

// The same over HTTPS, where the upstream's answers come through the backend's own HTTP/2
// client (or HTTP/1.1 over TLS when the service offers no HTTP/2).
TEST(RequestIdTest, TheUpstreamsIdOverHttps) {
  using test_support::H2Answer;
  using test_support::H2Upstream;
  using test_support::H2UpstreamProtocol;
  struct Case {
    const char* what;
    H2UpstreamProtocol protocol;
    H2Answer answer;
    const char* upstream_id;
  } cases[] = {
      {"HTTP/2 status", H2UpstreamProtocol::h2,
       H2Answer::error(400, "Bad input.").with_header("x-request-id", "req_h2_400"), "req_h2_400"},
      {"HTTP/2 quota", H2UpstreamProtocol::h2,
       H2Answer::error(429, "Quota used up.", "insufficient_quota")
           .with_header("x-should-retry", "false")
           .with_header("x-request-id", "req_h2_429"),
       "req_h2_429"},
      {"HTTP/1.1 over TLS status", H2UpstreamProtocol::http1,
       H2Answer::error(400, "Bad input.").with_header("x-request-id", "req_h1_400"), "req_h1_400"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a new upstream with its own protocol and a script of one answer. The settings
    // below need its address and CA file, so they are built after it.
    H2Upstream upstream({.script = {std::move(c.answer)}, .protocol = c.protocol});
    Settings settings;
    settings.openai_api_key = "sk-request-id-https-0517";
    settings.openai_base_url = upstream.base_url();
    settings.upstream_ca_file = upstream.ca_file();
    ChatHarness h(settings, false);
    ScopedLogCapture capture;
    const auto answer = h.post_stream(chat_body(), {{"X-Request-Id", "https-case"}});
    // The upstream's failure does not change the status: the stream answers 200 and tells of the
    // failure in its last event, of type error.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.types().back(), "error");
    bool found = false;
    for (const auto& record : capture.records()) {
      // One search text holds the failure, the upstream's id and the caller's, so all three must
      // stand in the same record and in this order.
      if (record.find("ERROR Chat stream failed (upstream x-request-id " +
                      std::string(c.upstream_id) + ") request_id=https-case") !=
          std::string::npos) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << capture.text();
  }
}

}  // namespace
}  // namespace pellora::backend
