// How a chat stream fails: refusals never start a stream; after the start line every failure is
// one error line naming its kind, logged as ERROR "Chat stream failed"; a client that goes away
// stops the upstream transfer at once. The backend keeps answering afterwards.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "backend/base/log.h"
#include "backend/service/context.h"
#include "backend/upstream/openai_client.h"
#include "tests/backend/chat_harness.h"

namespace pellora::backend {
namespace {

using chat_testing::count_records;
using namespace std::chrono_literals;
using chat_testing::chat_body;
using chat_testing::ChatHarness;
using chat_testing::json;
using chat_testing::RawStreamClient;
using chat_testing::wait_until;
using test_support::Reply;
using test_support::StreamEnd;
using test_support::StreamScript;

// A loopback port on which nothing listens.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The shared OpenAI client, replaced by one with a short silence time-out and no retry pause.
void use_short_timeout(const ChatHarness& h, std::chrono::milliseconds timeout) {
  OpenAIClientOptions options;
  options.api_key = h.fake.api_key();
  options.base_url = h.fake.base_url();
  options.timeout = timeout;
  options.retry_pause = 1ms;
  chat_testing::use_client_options(*h.server, options);
}

struct FailureCase {
  const char* name;
  std::function<void(ChatHarness&)> script;  // queues the upstream's replies
  std::vector<std::string> deltas;           // the delta lines before the error line
  std::string kind;                          // in "AI request failed ({kind})."
  std::string logged;                        // text the ERROR record carries
  bool with_key = true;
  std::function<void(Settings&)> configure = {};
};

StreamScript failing(std::vector<std::string> deltas, StreamEnd end) {
  StreamScript script;
  script.deltas = std::move(deltas);
  script.end = end;
  script.error_message = "Upstream exploded: ünïcode ✗";
  return script;
}

TEST(ChatStreamFailures, EveryFailureAfterTheStartIsOneErrorLine) {
  const std::vector<FailureCase> cases = {
      {"no_api_key",
       [](ChatHarness&) {},
       {},
       "HTTPException",
       "OPENAI_API_KEY is not configured on the backend.",
       false},
      {"error_event_after_deltas",
       [](ChatHarness& h) {
         h.fake.push(Reply::stream(failing({"a", "b"}, StreamEnd::error_event)));
       },
       {"a", "b"},
       "RuntimeError",
       R"("message": "Upstream exploded: ünïcode ✗")"},
      {"response_failed_after_delta",
       [](ChatHarness& h) {
         h.fake.push(Reply::stream(failing({"partial"}, StreamEnd::response_failed)));
       },
       {"partial"},
       "RuntimeError",
       R"("type": "response.failed")"},
      {"status_500_twice",
       [](ChatHarness& h) {
         h.fake.push(Reply::error(500, "boom"));
         h.fake.push(Reply::error(500, "boom again"));
       },
       {},
       "APIStatusError",
       "500"},
      {"status_400",
       [](ChatHarness& h) {
         h.fake.push(Reply::error(400, "Invalid input", "invalid_request_error"));
       },
       {},
       "APIStatusError",
       "400"},
      {"wrong_api_key",
       [](ChatHarness&) {},
       {},
       "APIStatusError",
       "401",
       true,
       [](Settings& s) { s.openai_api_key = "sk-wrong-but-secret-0099"; }},
      {"connection_refused",
       [](ChatHarness&) {},
       {},
       "APIConnectionError",
       "Connection",
       true,
       [](Settings& s) {
         s.openai_base_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1";
       }},
      {"closed_mid_event",
       [](ChatHarness& h) {
         h.fake.push(Reply::stream(failing({"cut", "off"}, StreamEnd::close_mid_event)));
       },
       {"cut", "off"},
       "APIConnectionError",
       "Connection"},
      {"garbage_event_data",
       [](ChatHarness& h) {
         auto script = failing({"never"}, StreamEnd::completed);
         script.bad_json = true;
         h.fake.push(Reply::stream(script));
       },
       {},
       "APIResponseValidationError",
       "not a JSON object"},
      {"stall_after_delta",
       [](ChatHarness& h) {
         use_short_timeout(h, 400ms);
         h.fake.push(Reply::stream(failing({"slow"}, StreamEnd::stall)));
       },
       {"slow"},
       "APITimeoutError",
       "timed out"},
      {"silence_before_answer",
       [](ChatHarness& h) {
         use_short_timeout(h, 300ms);
         h.fake.push(Reply::output_text("late").after(3s));
         h.fake.push(Reply::output_text("late").after(3s));
       },
       {},
       "APITimeoutError",
       "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    Settings settings;
    if (c.configure) c.configure(settings);
    const bool key_set = !settings.openai_api_key.empty();
    ChatHarness h(settings, c.with_key && !key_set);
    c.script(h);
    const auto answer = h.post_stream(chat_body());
    ASSERT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.all_lines_parsed);
    std::vector<std::string> types = {"start"};
    for (std::size_t i = 0; i < c.deltas.size(); ++i) types.push_back("delta");
    types.push_back("error");
    EXPECT_EQ(answer.types(), types);
    std::string text;
    for (const auto& d : c.deltas) text += d;
    EXPECT_EQ(answer.text(), text);
    EXPECT_EQ(answer.last()["type"], "error");
    EXPECT_EQ(answer.last()["message"], "AI request failed (" + c.kind + ").");
    // The fixed text gains what a person can act on, and nothing else.
    for (const auto& [name, value] : answer.last().items()) {
      EXPECT_TRUE(name == "type" || name == "message" || name == "reason") << name;
    }
    EXPECT_FALSE(answer.last().value("reason", std::string()).empty()) << answer.last().dump();
    // What went wrong is logged once, never sent.
    EXPECT_EQ(count_records(logs, " ERROR Chat stream failed"), 1) << logs.text();
    EXPECT_NE(logs.text().find(c.logged), std::string::npos) << logs.text();
    // Neither the configured key nor the wrong one shows anywhere.
    EXPECT_EQ(logs.text().find(h.fake.api_key()), std::string::npos);
    EXPECT_EQ(logs.text().find("sk-wrong-but-secret-0099"), std::string::npos);
    EXPECT_EQ(answer.body.find("sk-"), std::string::npos);
    EXPECT_TRUE(h.healthy());
  }
}

TEST(ChatStreamFailures, TheLoggedEventIsCutTo1500Characters) {
  ScopedLogCapture logs;
  ChatHarness h;
  auto script = failing({"a"}, StreamEnd::error_event);
  script.error_message = std::string(1400, 'e') + std::string(300, 'z') + "END-OF-EVENT";
  h.fake.push(Reply::stream(script));
  const auto answer = h.post_stream(chat_body());
  EXPECT_EQ(answer.types(), (std::vector<std::string>{"start", "delta", "error"}));
  // The event as it arrived ("type" first), cut to its first 1500 characters.
  const std::string head = R"({"type": "error", "code": "server_error", "message": ")";
  const std::string logged =
      head + std::string(1400, 'e') + std::string(1500 - head.size() - 1400, 'z');
  const std::string text = logs.text();
  const auto at = text.find("RuntimeError: " + logged);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text[at + 14 + logged.size()], 'z');
  EXPECT_EQ(text.find("END-OF-EVENT"), std::string::npos);
}

// The logged failure event keeps the members in the order the upstream sent them.
TEST(ChatStreamFailures, TheLoggedEventKeepsItsReceivedMemberOrder) {
  const std::string failed =
      R"({"type": "response.failed", "sequence_number": 3, "response": {"id": "resp_9", )"
      R"("status": "failed", "error": {"message": "Model überlastet", "code": "server_error"}}})";
  const std::string delta =
      R"({"type": "response.output_text.delta", "item_id": "msg_1", "delta": "Teil", )"
      R"("sequence_number": 2})";
  ScopedLogCapture logs;
  ChatHarness h;
  h.fake.push(Reply::raw(200,
                         "event: response.output_text.delta\ndata: " + delta +
                             "\n\nevent: response.failed\ndata: " + failed + "\n\n",
                         "text/event-stream"));
  const auto answer = h.post_stream(chat_body());
  EXPECT_EQ(answer.types(), (std::vector<std::string>{"start", "delta", "error"}));
  EXPECT_EQ(answer.last()["message"], "AI request failed (RuntimeError).");
  EXPECT_NE(logs.text().find("RuntimeError: " + failed), std::string::npos) << logs.text();
}

// A real answer stream always ends with one of its closing events: one that ends without them was
// cut, and a "done" would report the partial answer as whole (this test once pinned that "done").
TEST(ChatStreamFailures, WithoutAClosingEventTheStreamEndsWithTheCutOffError) {
  struct Case {
    const char* name;
    Reply reply;
    std::string text;
  };
  const Case cases[] = {
      {"items_end_without_completed",
       Reply::stream(failing({"all", " there"}, StreamEnd::end_without_completed)), "all there"},
      {"not_server_sent_events",
       Reply::raw(200, "this is not SSE at all\n\n<html>\n\n", "text/event-stream"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    ChatHarness h;
    h.fake.push(c.reply);
    const auto answer = h.post_stream(chat_body());
    ASSERT_FALSE(answer.lines.empty());
    EXPECT_EQ(answer.text(), c.text);
    EXPECT_EQ(answer.types().back(), "error");
    EXPECT_EQ(answer.last()["message"], "The answer was cut off before it finished.");
    EXPECT_EQ(count_records(logs, " ERROR Chat stream failed"), 1) << logs.text();
    EXPECT_NE(logs.text().find("Upstream failure"), std::string::npos) << logs.text();
    EXPECT_TRUE(h.healthy());
  }
}

TEST(ChatStreamDisconnect, ClientClosingMidStreamStopsTheUpstreamAtOnce) {
  ScopedLogCapture logs;
  ChatHarness h;
  StreamScript script;
  for (int i = 0; i < 500; ++i) script.deltas.push_back("piece " + std::to_string(i) + " ");
  script.pause = 10ms;
  h.fake.push(Reply::stream(script));

  RawStreamClient client(h.server->port(), chat_body().dump());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.read_until("piece 3 "));
  const std::size_t written_at_close = h.fake.stream_logs().at(0).deltas_written;
  client.close();

  ASSERT_TRUE(h.fake.wait_for_finished_streams(1, 10s));
  const auto upstream = h.fake.stream_logs().at(0);
  EXPECT_TRUE(upstream.client_gone);
  // The transfer ends within a few deltas of the close, far from the 500 scripted.
  EXPECT_LE(upstream.deltas_written, written_at_close + 5);
  ASSERT_TRUE(
      wait_until([&] { return count_records(logs, " INFO Client disconnected from stream"); }));
  EXPECT_EQ(count_records(logs, " INFO Client disconnected from stream"), 1);
  EXPECT_EQ(count_records(logs, "ERROR"), 0) << logs.text();
  EXPECT_EQ(h.fake.request_count(), 1u);
  EXPECT_TRUE(h.healthy());
}

// The upstream sends nothing after the first delta, so no write can fail: the gone client is
// noticed on its socket and the upstream transfer is aborted while the upstream is still silent.
TEST(ChatStreamDisconnect, ClientGoneWhileTheUpstreamIsSilentIsNoticedWithoutAnotherLine) {
  ScopedLogCapture logs;
  ChatHarness h;
  h.fake.push(Reply::stream(failing({"first"}, StreamEnd::stall)));
  RawStreamClient client(h.server->port(), chat_body().dump());
  ASSERT_TRUE(client.read_until("\"delta\": \"first\""));
  client.close();
  ASSERT_TRUE(wait_until([&] { return count_records(logs, "Client disconnected from stream"); }));
  // Still stalled: the notice did not wait for the upstream to speak or to end.
  EXPECT_FALSE(h.fake.stream_logs().at(0).finished);
  EXPECT_EQ(count_records(logs, " INFO Client disconnected from stream"), 1);
  EXPECT_EQ(count_records(logs, "ERROR"), 0) << logs.text();
  h.fake.release_stalls();
  EXPECT_TRUE(h.healthy());
}

// A client that keeps its connection open while the upstream pauses is not taken for gone.
TEST(ChatStreamDisconnect, AnOpenClientOutlastsUpstreamPauses) {
  ScopedLogCapture logs;
  ChatHarness h;
  h.fake.push(Reply::stream({.deltas = {"one", "two"}, .pause = 1500ms}));
  const auto answer = h.post_stream(chat_body());
  EXPECT_EQ(answer.types(), (std::vector<std::string>{"start", "delta", "delta", "done"}));
  EXPECT_EQ(count_records(logs, "Client disconnected"), 0) << logs.text();
}

// Stopping the server ends a stream that waits on a silent upstream at once, without an error
// line, instead of holding the server's shutdown until the upstream time-out.
TEST(ChatStreamShutdown, StopEndsAStreamWaitingOnASilentUpstream) {
  ScopedLogCapture logs;
  auto h = std::make_unique<ChatHarness>();
  h->fake.push(Reply::stream(failing({"first"}, StreamEnd::stall)));
  RawStreamClient client(h->server->port(), chat_body().dump());
  ASSERT_TRUE(client.read_until("\"delta\": \"first\""));
  const auto started = std::chrono::steady_clock::now();
  h->server->stop();
  if (h->thread.joinable()) h->thread.join();
  // serve() returns only once every worker has ended, the stalled producer included. Without the
  // stop reaching it, that takes the upstream's 180-second silence limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(count_records(logs, "ERROR"), 0) << logs.text();
  client.read_until("never sent");
  EXPECT_EQ(client.received().find("\"type\": \"error\""), std::string::npos);
}

// The guards answer before any line and before the model is called; nothing is logged.
TEST(ChatStreamRefusals, GuardsAnswerWithTheirStatusAndNoStream) {
  ScopedLogCapture logs;
  Settings settings;
  settings.backend_token = "door-key";
  settings.max_requests_per_minute = 2;
  ChatHarness h(settings);
  h.fake.set_default(Reply::output_text("should not be asked"));
  struct Case {
    const char* name;
    std::string body;
    httplib::Headers headers;
    int status;
  };
  const httplib::Headers token = {{"X-Pellora-Token", "door-key"}};
  const std::vector<Case> cases = {
      {"wrong_token", chat_body().dump(), {{"X-Pellora-Token", "Door-Key"}}, 401},
      {"missing_token", chat_body().dump(), {}, 401},
      {"invalid_body", R"({"messages": []})", token, 422},
      {"unknown_model", chat_body("x", {{"model", "GPT-5.4"}}).dump(), token, 400},
      {"bad_attachment",
       chat_body("x", {{"attachments", {{{"filename", "f"}, {"data_base64", "@@@@"}}}}}).dump(),
       token, 400},
      {"rate_limited", chat_body().dump(), token, 429},
  };
  for (const auto& c : cases) {
    auto result = h.client().Post("/chat/stream", c.headers, c.body, "application/json");
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->status, c.status) << c.name;
    const json body = json::parse(result->body, nullptr, false);
    EXPECT_TRUE(body.contains("detail")) << c.name << ": " << result->body;
    EXPECT_EQ(result->get_header_value("Content-Type").rfind("application/json", 0), 0u) << c.name;
  }
  EXPECT_EQ(h.fake.request_count(), 0u);
  EXPECT_TRUE(logs.records().empty()) << logs.text();
  EXPECT_TRUE(h.healthy(token));
}

}  // namespace
}  // namespace pellora::backend
