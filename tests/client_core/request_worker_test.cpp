// Request workers against a scripted HTTP server on loopback: statuses and bodies, the NDJSON
// line reader, time-outs, resets, and stop in every state. Every run must end with exactly one
// terminal signal.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <memory>
#include <string>

#include "client/core/backend_request.h"
#include "client/core/request_workers.h"
#include "tests/client_core/scripted_http_server.h"
#include "tests/client_core/worker_recorder.h"

using namespace pellora::client;
using namespace std::chrono_literals;
using pellora::test_support::ScriptedConnection;
using pellora::test_support::ScriptedHttpServer;
using pellora::test_support::WorkerLog;

namespace {

const char NDJSON[] = "application/x-ndjson";
const char JSON[] = "application/json";

// Serves both as the body the stream workers send and as the expected value when a test parses
// what the server received, so a change here moves both sides together.
QJsonObject chat_payload() {
  return QJsonObject{{"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", "Hi"}}}},
                     {"model", "gpt-5.4-mini"}};
}

// The server is only asked for its URL here, but it must stay alive until the run is over because
// the worker connects to it later.
std::unique_ptr<StreamRequestThread> stream_worker(const ScriptedHttpServer& server,
                                                   const QString& token = {}) {
  auto worker = std::make_unique<StreamRequestThread>(
      QString::fromStdString(server.url("/chat/stream")), _headers(token), chat_payload());
  // The first value limits connecting and the second each wait for data. Tests that depend on a
  // time-out call set_timeouts again before the run, which replaces these.
  worker->set_timeouts(10s, 20s);
  return worker;
}

// An empty payload means a request without a body. Tests that need a token or a short time-out
// build the worker themselves or change it before the run.
std::unique_ptr<JsonRequestThread> json_worker(const ScriptedHttpServer& server,
                                               const QString& method = "GET",
                                               const std::string& path = "/health",
                                               std::optional<QJsonObject> payload = std::nullopt) {
  auto worker = std::make_unique<JsonRequestThread>(
      method, QString::fromStdString(server.url(path)), _headers({}), std::move(payload), 15);
  return worker;
}

// Has no line break at its end, so callers add the one they want to test, or none at all. The
// credits value 0.125 is exact in binary floating point, and it is not zero, which tells a real
// end apart from the result of a stop.
const std::string DONE =
    R"({"type": "done", "usage": {"input_tokens": 3, "output_tokens": 4, "total_tokens": 7}, )"
    R"("credits_used": 0.125, "web_search_calls": 0, "sources": []})";

}  // namespace

// ---- Failing answers: both workers report them the same way
// --------------------------------------

TEST(WorkerStatus, ErrorStatusesBecomeBackendErrorsInBothWorkers) {
  struct Case {
    const char* name;
    int status;
    const char* content_type;
    std::string body;
    QString expected;
  };
  // A "detail" member replaces the whole body in the message: text goes in without its quotes, and
  // other values are written as compact JSON, so {"why": "x"} loses its space. Without a usable
  // "detail" the body is shown as received, which is why the "error": "nope" case keeps its space.
  const Case cases[] = {
      {"empty 502", 502, "text/plain", "", "Backend error 502: "},
      {"plain-text 502", 502, "text/html", "Bad gateway", "Backend error 502: Bad gateway"},
      {"detail string", 401, JSON, R"({"detail": "Invalid Pellora access token."})",
       "Backend error 401: Invalid Pellora access token."},
      {"detail number", 500, JSON, R"({"detail": 42})", "Backend error 500: 42"},
      {"detail object", 500, JSON, R"({"detail": {"why": "x"}})",
       R"(Backend error 500: {"why":"x"})"},
      {"object without detail", 404, JSON, R"({"error": "nope"})",
       R"(Backend error 404: {"error": "nope"})"},
      {"JSON array body", 500, JSON, R"(["a"])", R"(Backend error 500: ["a"])"},
      {"detail with non-ASCII", 400, JSON, R"({"detail": "Unsupported model: gpt-ü"})",
       QString::fromUtf8("Backend error 400: Unsupported model: gpt-ü")},
  };
  for (const Case& c : cases) {
    // One server answers both workers of a case, since the script runs again for the second
    // connection. It reads c by reference, which holds because the server is destroyed before the
    // loop moves on.
    ScriptedHttpServer server([&](ScriptedConnection& connection) {
      connection.respond(c.status, c.content_type, c.body);
    });
    auto json = json_worker(server);
    const WorkerLog json_log = pellora::test_support::run_json(*json);
    EXPECT_TRUE(json_log.one_terminal_last()) << c.name;
    EXPECT_EQ(json_log.failure, c.expected) << c.name;

    auto stream = stream_worker(server);
    const WorkerLog stream_log = pellora::test_support::run_stream(*stream);
    EXPECT_TRUE(stream_log.one_terminal_last()) << c.name;
    EXPECT_EQ(stream_log.failure, c.expected) << c.name;
    // The body of an error status must not reach the line reader and come out as answer text.
    EXPECT_TRUE(stream_log.deltas.isEmpty()) << c.name;
  }
}

TEST(JsonWorker, SuccessBodiesMustBeJsonObjects) {
  struct Case {
    const char* name;
    std::string body;
    bool succeeds;
    QString failure_prefix;
  };
  // Two messages are told apart: text that parses but is no object is an invalid response, and
  // text that does not parse is invalid JSON. The string case has blanks around it, which JSON
  // allows, so it belongs to the first group. Put between brackets, "1],[2" would read [1],[2],
  // and a reader that stopped after the first array would wrongly take it.
  const Case cases[] = {
      {"object", R"({"status": "ok", "name": "Pellora ✓"})", true, {}},
      {"array", R"([{"status": "ok"}])", false, "The backend returned an invalid response."},
      {"number", "42", false, "The backend returned an invalid response."},
      {"string", R"( "ok" )", false, "The backend returned an invalid response."},
      {"null", "null", false, "The backend returned an invalid response."},
      {"two values", "1 2", false, "Invalid JSON from the backend:"},
      {"value then bracket", "1],[2", false, "Invalid JSON from the backend:"},
      {"not JSON", "<html>oops</html>", false, "Invalid JSON from the backend:"},
      {"empty", "", false, "Invalid JSON from the backend:"},
      {"truncated", R"({"status": )", false, "Invalid JSON from the backend:"},
  };
  for (const Case& c : cases) {
    ScriptedHttpServer server(
        [&](ScriptedConnection& connection) { connection.respond(200, JSON, c.body); });
    auto worker = json_worker(server);
    const WorkerLog log = pellora::test_support::run_json(*worker);
    EXPECT_TRUE(log.one_terminal_last()) << c.name;
    // Compares in both directions, so a bad body that completes fails the test just as a good body
    // that does not.
    EXPECT_EQ(log.completed == 1, c.succeeds) << c.name;
    if (c.succeeds) {
      EXPECT_EQ(log.completion.value("name").toString(), QString::fromUtf8("Pellora ✓"));
    } else {
      // Only the start is compared, because the parse errors may carry further detail after the
      // colon.
      EXPECT_TRUE(log.failure.startsWith(c.failure_prefix))
          << c.name << ": " << log.failure.toStdString();
    }
  }
}

TEST(JsonWorker, SendsMethodHeadersAndPayload) {
  ScriptedHttpServer server(
      [](ScriptedConnection& connection) { connection.respond(200, JSON, R"({"ok": true})"); });
  // The token has blanks at both ends and one inside. Only the outer ones are trimmed, so the
  // header is expected to be "secret token". The non-ASCII payload text shows that the body
  // survives the trip as UTF-8 JSON.
  auto worker = std::make_unique<JsonRequestThread>(
      "POST", QString::fromStdString(server.url("/clarify")), _headers("  secret token  "),
      QJsonObject{{"original_question", QString::fromUtf8("Grüße")}}, 150);
  const WorkerLog log = pellora::test_support::run_json(*worker);
  ASSERT_EQ(log.completed, 1);
  const auto requests = server.requests();
  // An assertion that ends the test, because the lines below index the first element and would
  // read past the end of an empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/clarify");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), "Pellora/1.3.5-prototype");
  EXPECT_EQ(requests[0].header("x-pellora-token"), "secret token");
  const QJsonDocument body = QJsonDocument::fromJson(QByteArray::fromStdString(requests[0].body));
  EXPECT_EQ(body.object().value("original_question").toString(), QString::fromUtf8("Grüße"));

  // A GET carries the same headers and no body; a blank token sends no token header.
  auto get = std::make_unique<JsonRequestThread>(
      "GET", QString::fromStdString(server.url("/models")), _headers("   "));
  ASSERT_EQ(pellora::test_support::run_json(*get).completed, 1);
  // Index 1, because the same server has already recorded the POST at index 0.
  const auto second = server.requests().at(1);
  EXPECT_EQ(second.method, "GET");
  EXPECT_TRUE(second.body.empty());
  EXPECT_EQ(second.header("user-agent"), "Pellora/1.3.5-prototype");
  EXPECT_FALSE(second.has_header("x-pellora-token"));
}

TEST(WorkerHeaders, ValueWithALineBreakIsRefusedBeforeSending) {
  // A token pasted with a line break must not become a second header on the wire.
  struct Case {
    const char* name;
    QString token;
  };
  // The token of each case starts with "abc", so a single search below can tell whether the secret
  // leaked into the message. The NUL case gives its length of 7 explicitly; without it the text
  // would end at the NUL and become the harmless token "abc".
  const Case cases[] = {
      {"CRLF and a smuggled header", QStringLiteral("abc\r\nX-Evil: 1")},
      {"lone LF", QStringLiteral("abc\ndef")},
      {"lone CR", QStringLiteral("abc\rdef")},
      {"NUL", QString::fromUtf16(u"abc\0def", 7)},
  };
  for (const Case& c : cases) {
    // The script answers with one JSON object on one line, which is a good body for either worker.
    // If a request did go out, the run would complete instead of failing for some unrelated
    // reason.
    ScriptedHttpServer server([](ScriptedConnection& connection) {
      connection.send_head(200, NDJSON);
      connection.send_chunk(DONE + "\n");
      connection.end_chunks();
    });
    auto json = std::make_unique<JsonRequestThread>(
        "GET", QString::fromStdString(server.url("/health")), _headers(c.token));
    const WorkerLog json_log = pellora::test_support::run_json(*json);
    EXPECT_TRUE(json_log.one_terminal_last()) << c.name;
    EXPECT_EQ(json_log.failed, 1) << c.name;
    // The message names the header at fault so the user can find the setting, while the next check
    // makes sure that its value stays out.
    EXPECT_TRUE(json_log.failure.contains("X-Pellora-Token")) << c.name;
    EXPECT_FALSE(json_log.failure.contains("abc")) << c.name;  // the secret is never shown

    auto stream = stream_worker(server, c.token);
    const WorkerLog stream_log = pellora::test_support::run_stream(*stream);
    EXPECT_TRUE(stream_log.one_terminal_last()) << c.name;
    EXPECT_EQ(stream_log.failure, json_log.failure) << c.name;
    // Checked after both runs, so it covers the two workers at once: the refusal has to come
    // before anything is sent, not after the server has seen the header.
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
  // A tab inside a value is legal in HTTP and goes out as it is.
  ScriptedHttpServer server(
      [](ScriptedConnection& connection) { connection.respond(200, JSON, R"({"ok": true})"); });
  auto tabbed = std::make_unique<JsonRequestThread>(
      "GET", QString::fromStdString(server.url("/health")), _headers("a\tb"));
  ASSERT_EQ(pellora::test_support::run_json(*tabbed).completed, 1);
  EXPECT_EQ(server.requests().at(0).header("x-pellora-token"), "a\tb");
}

TEST(JsonWorker, FollowsRedirects) {
  ScriptedHttpServer server([](ScriptedConnection& connection) {
    if (connection.request.path == "/health") {
      // The redirect has an empty body, and the extra header text must bring its own CRLF because
      // it goes into the response head as given.
      connection.send_head(302, JSON, 0, "Location: /elsewhere/health\r\n");
    } else {
      // The answer repeats the path of the request that got it, so the "at" value proves that the
      // second request went to the new location.
      connection.respond(200, JSON,
                         R"({"status": "ok", "at": ")" + connection.request.path + "\"}");
    }
  });
  auto worker = json_worker(server);
  const WorkerLog log = pellora::test_support::run_json(*worker);
  ASSERT_EQ(log.completed, 1) << log.failure.toStdString();
  EXPECT_EQ(log.completion.value("at").toString(), "/elsewhere/health");
}

TEST(JsonWorker, TransportFailuresAreReportedOnce) {
  int closed_port = 0;
  {
    ScriptedHttpServer gone([](ScriptedConnection&) {});
    // The port is read while the server still holds it. When the block ends the server is gone,
    // which leaves a port number that was valid a moment ago and on which nothing listens.
    closed_port = gone.port();
  }
  auto refused = std::make_unique<JsonRequestThread>(
      "GET", QString("http://127.0.0.1:%1/health").arg(closed_port), _headers({}));
  const WorkerLog refused_log = pellora::test_support::run_json(*refused);
  EXPECT_TRUE(refused_log.one_terminal_last());
  EXPECT_EQ(refused_log.failed, 1);
  // The wording for a refused connection comes from the transport, so the test asks only that
  // there is some text to show.
  EXPECT_FALSE(refused_log.failure.isEmpty());

  // No answer at all: the wait for data times out (shortened here).
  ScriptedHttpServer silent(
      [](ScriptedConnection& connection) { connection.wait_for_client_close(); });
  auto waiting = json_worker(silent);
  // Must be set before the run. The 300 ms appear in the message as 0.3 seconds, so the text is
  // built from the configured limit and not from a fixed string.
  waiting->set_timeout(300ms);
  const WorkerLog timeout_log = pellora::test_support::run_json(*waiting);
  EXPECT_TRUE(timeout_log.one_terminal_last());
  EXPECT_EQ(timeout_log.failure, "The backend sent no data for 0.3 seconds.");

  // A reset in the middle of the body.
  ScriptedHttpServer resetting([](ScriptedConnection& connection) {
    // The head promises 1000 bytes but only 11 follow before the reset, so the client knows that
    // the body is incomplete and cannot take the connection's end for the end of the answer.
    connection.send_head(200, JSON, 1000);
    connection.send(R"({"status": )");
    connection.reset();
  });
  auto reset = json_worker(resetting);
  const WorkerLog reset_log = pellora::test_support::run_json(*reset);
  EXPECT_TRUE(reset_log.one_terminal_last());
  EXPECT_EQ(reset_log.failed, 1);
  EXPECT_FALSE(reset_log.failure.isEmpty());

  // Not a URL the HTTP client can use.
  auto bad_url = std::make_unique<JsonRequestThread>("GET", "nowhere/health", _headers({}));
  const WorkerLog bad_url_log = pellora::test_support::run_json(*bad_url);
  EXPECT_TRUE(bad_url_log.one_terminal_last());
  EXPECT_EQ(bad_url_log.failed, 1);
}

TEST(JsonWorker, TimeoutIsPerWaitNotForTheWholeExchange) {
  // Six pieces 150 ms apart take 750 ms in all, but no single wait reaches the 400 ms limit.
  ScriptedHttpServer slow([](ScriptedConnection& connection) {
    // The text is 47 bytes long, so steps of 8 give five full pieces and one of 7. There is a
    // pause before the first piece as well, which puts the last one about 900 ms after the head,
    // more than twice the limit.
    const std::string body = R"({"status": "ok", "padding": "abcdefghijklmnop"})";
    connection.send_head(200, JSON, static_cast<long long>(body.size()));
    for (std::size_t i = 0; i < body.size(); i += 8) {
      std::this_thread::sleep_for(150ms);
      // A failed send means that the client has gone, so the script stops instead of sleeping
      // through the remaining pieces.
      if (!connection.send(body.substr(i, 8))) return;
    }
  });
  auto worker = json_worker(slow);
  worker->set_timeout(400ms);
  const WorkerLog log = pellora::test_support::run_json(*worker);
  EXPECT_EQ(log.completed, 1) << log.failure.toStdString();
  EXPECT_EQ(log.completion.value("status").toString(), "ok");
}

// ---- The NDJSON reader -------------------------------------------------------------------------

TEST(StreamReader, DispatchesEventsAcrossAnyLineEndingsAndChunking) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  };
  const std::string start = R"({"type": "start", "model": "gpt-5.4-mini"})";
  const std::string hel = R"({"type": "delta", "delta": "Hel"})";
  // In a raw string the \n stays a backslash and an n, so the line is not broken on the wire. Only
  // JSON decoding turns it into the real line break that the expected delta contains.
  const std::string lo = R"({"type":"delta","delta":"lo\nworld"})";
  // All cases carry the same three events and the same end, so one set of expectations fits them
  // all. In the split case the first chunk stops after {"type": " and a later one ends with CR
  // while its LF opens the next chunk; that LF must not produce an event or an error. The last
  // case needs the reader to treat leftover text at the end of the body as a line.
  const Case cases[] = {
      {"one chunk, LF", {start + "\n" + hel + "\n" + lo + "\n" + DONE + "\n"}},
      {"CRLF and blank lines",
       {start + "\r\n\r\n" + hel + "\r\n\n\n" + lo + "\r\n" + DONE + "\r\n"}},
      {"CR only", {start + "\r" + hel + "\r" + lo + "\r" + DONE + "\r"}},
      {"unknown and typeless events",
       {start + "\n" + R"({"type": "ping"})" + "\n" + hel + "\n" + R"({"note": 1})" + "\n" +
        R"({"type": 7})" + "\n" + lo + "\n" + DONE + "\n"}},
      {"split mid-line and mid-character",
       {start.substr(0, 10), start.substr(10) + "\n" + hel.substr(0, 5), hel.substr(5) + "\n",
        lo + "\r", "\n" + DONE.substr(0, 30), DONE.substr(30)}},
      {"done without a final line break", {start + "\n" + hel + "\n" + lo + "\n" + DONE}},
  };
  for (const Case& c : cases) {
    ScriptedHttpServer server([&](ScriptedConnection& connection) {
      connection.send_head(200, NDJSON);
      for (const std::string& chunk : c.chunks) {
        connection.send_chunk(chunk);
        std::this_thread::sleep_for(2ms);  // let the pieces arrive apart
      }
      connection.end_chunks();
    });
    auto worker = stream_worker(server);
    const WorkerLog log = pellora::test_support::run_stream(*worker);
    EXPECT_TRUE(log.one_terminal_last()) << c.name << ": " << log.events.join(" | ").toStdString();
    EXPECT_EQ(log.model, "gpt-5.4-mini") << c.name;
    // Exact equality also proves that the unknown, typeless and blank lines added nothing to the
    // answer text.
    EXPECT_EQ(log.deltas, QStringList({"Hel", "lo\nworld"})) << c.name;
    EXPECT_EQ(log.completed, 1) << c.name << ": " << log.failure.toStdString();
    EXPECT_EQ(log.completion.value("type").toString(), "done") << c.name;
    EXPECT_DOUBLE_EQ(log.completion.value("credits_used").toDouble(), 0.125) << c.name;
    // The usage object is nested, so this shows that the done event is handed over whole and not
    // reduced to its top-level values.
    EXPECT_EQ(log.completion.value("usage").toObject().value("total_tokens").toInt(), 7) << c.name;
  }
}

TEST(StreamReader, FailuresInsideTheStream) {
  struct Case {
    const char* name;
    std::string body;
    QString expected_prefix;
    // How many deltas must have been delivered before the failure. Text that arrived ahead of the
    // error stays delivered, and text behind it must not appear.
    int deltas;
  };
  const std::string start = R"({"type": "start", "model": "gpt-5.4"})"
                            "\n";
  const std::string delta = R"({"type": "delta", "delta": "partial"})"
                            "\n";
  // A null message is treated like a missing one and gives the default text. Leftover text without
  // a line break is still parsed at the end, so a cut-off line is reported as invalid JSON, while
  // a body that ends cleanly after a delta is reported as an unexpected end.
  const Case cases[] = {
      {"error event",
       start + delta +
           R"({"type": "error", "message": "AI request failed (RuntimeError)."})"
           "\n",
       "AI request failed (RuntimeError).", 1},
      {"error event without message",
       start + R"({"type": "error"})"
               "\n",
       "AI request failed.", 0},
      {"error event with a null message",
       start + R"({"type": "error", "message": null})"
               "\n",
       "AI request failed.", 0},
      {"ends after deltas", start + delta + delta, "The response stream ended unexpectedly.", 2},
      {"ends with an unterminated partial line", start + delta + R"({"type": "del)",
       "Invalid JSON from the backend:", 1},
      {"empty body", "", "The response stream ended unexpectedly.", 0},
      {"line not JSON", start + "data: {\"type\": \"delta\"}\n" + delta,
       "Invalid JSON from the backend:", 0},
      {"line a JSON array", start + "[1, 2]\n" + delta, "Invalid JSON from the backend:", 0},
      {"nothing after an error",
       start +
           R"({"type": "error", "message": "boom"})"
           "\n" +
           delta + DONE + "\n",
       "boom", 0},
  };
  for (const Case& c : cases) {
    ScriptedHttpServer server([&](ScriptedConnection& connection) {
      connection.send_head(200, NDJSON);
      // Everything goes out in one chunk, so the lines behind an error or a bad line may already
      // be in the reader's buffer when it fails. They have to be dropped, even a done event.
      connection.send_chunk(c.body);
      connection.end_chunks();
    });
    auto worker = stream_worker(server);
    const WorkerLog log = pellora::test_support::run_stream(*worker);
    EXPECT_TRUE(log.one_terminal_last()) << c.name << ": " << log.events.join(" | ").toStdString();
    EXPECT_EQ(log.failed, 1) << c.name;
    EXPECT_TRUE(log.failure.startsWith(c.expected_prefix))
        << c.name << ": " << log.failure.toStdString();
    EXPECT_EQ(log.deltas.size(), c.deltas) << c.name;
  }
}

// The error line's reason goes under its fixed text; a reason that is no text, and members the
// client does not know, change nothing.
TEST(StreamReader, AnErrorsReasonFollowsItsFixedText) {
  struct Case {
    const char* name;
    std::string line;
    QString expected;
  };
  // A usable reason is joined to the message by one line break. The number 5 and the blank text
  // are left out together with that line break, so "boom" stays exactly "boom".
  const Case cases[] = {
      {"with a reason",
       R"({"type": "error", "message": "AI request failed (APIStatusError).", )"
       R"("reason": "Quota used up (429): You exceeded your current quota.", "status": 429})",
       "AI request failed (APIStatusError).\nQuota used up (429): You exceeded your current quota."},
      {"a reason that is no text",
       R"({"type": "error", "message": "AI request failed (RuntimeError).", "reason": 5})",
       "AI request failed (RuntimeError)."},
      {"a blank reason", R"({"type": "error", "message": "boom", "reason": "  "})", "boom"},
      {"the cut-off line",
       R"({"type": "error", "message": "The answer was cut off before it finished.", )"
       R"("reason": "The service's answer stream ended before its final event."})",
       "The answer was cut off before it finished.\n"
       "The service's answer stream ended before its final event."},
  };
  for (const Case& c : cases) {
    ScriptedHttpServer server([&](ScriptedConnection& connection) {
      connection.send_head(200, NDJSON);
      // The unknown "later" member holds an object, so the start event has to tolerate added
      // members of a structured kind and not only plain values.
      connection.send_chunk(R"({"type": "start", "model": "gpt-5.4", "later": {"x": 1}})"
                            "\n" +
                            c.line + "\n");
      connection.end_chunks();
    });
    auto worker = stream_worker(server);
    const WorkerLog log = pellora::test_support::run_stream(*worker);
    EXPECT_EQ(log.failed, 1) << c.name;
    // Compares the full text and not a prefix, so a stray line break or an appended status number
    // would be noticed.
    EXPECT_EQ(log.failure, c.expected) << c.name << ": " << log.failure.toStdString();
  }
}

TEST(StreamReader, InvalidUtf8IsReplacedNotFatal) {
  ScriptedHttpServer server([](ScriptedConnection& connection) {
    connection.send_head(200, NDJSON);
    // C3 opens a two-byte sequence, but 28 is an ordinary "(" and cannot continue it, and FF never
    // occurs in UTF-8. The literals are kept apart because a hex escape takes in every hex digit
    // that follows: written together, \x28b would be read as one escape.
    connection.send_chunk(std::string(R"({"type": "delta", "delta": "a)") + "\xC3\x28" + "b\xFF" +
                          "\"}\n" + DONE + "\n");
    connection.end_chunks();
  });
  auto worker = stream_worker(server);
  const WorkerLog log = pellora::test_support::run_stream(*worker);
  EXPECT_TRUE(log.one_terminal_last());
  ASSERT_EQ(log.completed, 1) << log.failure.toStdString();
  ASSERT_EQ(log.deltas.size(), 1);
  // How many replacement characters appear is left open. What matters is that the good characters
  // on either side survive and that the JSON around them still parses.
  EXPECT_TRUE(log.deltas[0].startsWith('a'));
  EXPECT_TRUE(log.deltas[0].contains(QChar::ReplacementCharacter));
  EXPECT_TRUE(log.deltas[0].contains('b'));
}

TEST(StreamReader, TenMegabyteLineArrivesWhole) {
  // 10485760 characters, enough that any small fixed limit on the line length would cut or reject
  // the line.
  const std::string piece(10 * 1024 * 1024, 'x');
  ScriptedHttpServer server([&](ScriptedConnection& connection) {
    connection.send_head(200, NDJSON);
    connection.send_chunk(R"({"type": "start", "model": "gpt-5.5"})"
                          "\n");
    const std::string line = R"({"type": "delta", "delta": ")" + piece + "\"}\n";
    // With 28 characters before the text and 3 after it the line has 10485791 bytes, which makes
    // 1280 chunks of 8192 and a last one of 31. The reader has to join them, as only the last
    // holds the line break.
    for (std::size_t i = 0; i < line.size(); i += 8192) connection.send_chunk(line.substr(i, 8192));
    // A short delta behind the long line shows that the reader finds the next line start correctly
    // after such a large buffer.
    connection.send_chunk(R"({"type": "delta", "delta": "!"})"
                          "\n" +
                          DONE + "\n");
    connection.end_chunks();
  });
  auto worker = stream_worker(server);
  const WorkerLog log = pellora::test_support::run_stream(*worker);
  EXPECT_TRUE(log.one_terminal_last());
  ASSERT_EQ(log.completed, 1) << log.failure.toStdString();
  ASSERT_EQ(log.deltas.size(), 2);
  // Bytes and UTF-16 units can be compared directly here because the text is plain ASCII.
  EXPECT_EQ(log.deltas[0].size(), qsizetype(piece.size()));
  EXPECT_EQ(log.deltas[1], "!");
}

TEST(StreamReader, TransportFailures) {
  // A reset mid-stream, after some text.
  ScriptedHttpServer resetting([](ScriptedConnection& connection) {
    connection.send_head(200, NDJSON);
    connection.send_chunk(R"({"type": "start", "model": "m"})"
                          "\n"
                          R"({"type": "delta", "delta": "x"})"
                          "\n");
    // A reset can discard data that the client has not read yet. The pause lets the delta be taken
    // in first, which the check for "x" below relies on.
    std::this_thread::sleep_for(20ms);
    connection.reset();
  });
  auto reset = stream_worker(resetting);
  const WorkerLog reset_log = pellora::test_support::run_stream(*reset);
  EXPECT_TRUE(reset_log.one_terminal_last()) << reset_log.events.join(" | ").toStdString();
  EXPECT_EQ(reset_log.failed, 1);
  EXPECT_EQ(reset_log.deltas, QStringList{"x"});
  EXPECT_FALSE(reset_log.failure.isEmpty());

  // A body that never ends: the per-wait read time-out (shortened) ends it.
  ScriptedHttpServer endless([](ScriptedConnection& connection) {
    connection.send_head(200, NDJSON);
    connection.send_chunk(R"({"type": "start", "model": "m"})"
                          "\n");
    connection.wait_for_client_close();
  });
  auto endless_worker = stream_worker(endless);
  // The connect limit is much longer than the read limit, so the 0.3 seconds in the message can
  // only come from the read limit.
  endless_worker->set_timeouts(5s, 300ms);
  const WorkerLog endless_log = pellora::test_support::run_stream(*endless_worker);
  EXPECT_TRUE(endless_log.one_terminal_last());
  // The start event was handled before the stall, so a time-out does not take back what was
  // already reported.
  EXPECT_EQ(endless_log.model, "m");
  EXPECT_EQ(endless_log.failure, "The backend sent no data for 0.3 seconds.");
  EXPECT_TRUE(endless.wait_for_finished_scripts(1));  // the worker closed the connection

  // Connected, but the headers never come: the read wait (not the connect one) applies.
  ScriptedHttpServer headless(
      [](ScriptedConnection& connection) { connection.wait_for_client_close(); });
  auto headless_worker = stream_worker(headless);
  headless_worker->set_timeouts(5s, 300ms);
  const WorkerLog headless_log = pellora::test_support::run_stream(*headless_worker);
  EXPECT_TRUE(headless_log.one_terminal_last());
  EXPECT_EQ(headless_log.failure, "The backend sent no data for 0.3 seconds.");

  // Nothing listens.
  int closed_port = 0;
  {
    ScriptedHttpServer gone([](ScriptedConnection&) {});
    closed_port = gone.port();
  }
  // Uses the worker's own default time-outs, since a refused connection fails without waiting for
  // either of them.
  StreamRequestThread refused(QString("http://127.0.0.1:%1/chat/stream").arg(closed_port),
                              _headers({}), chat_payload());
  const WorkerLog refused_log = pellora::test_support::run_stream(refused);
  EXPECT_TRUE(refused_log.one_terminal_last());
  EXPECT_EQ(refused_log.failed, 1);
}

TEST(StreamReader, SendsHeadersAndThePayload) {
  ScriptedHttpServer server([](ScriptedConnection& connection) {
    connection.send_head(200, NDJSON);
    connection.send_chunk(DONE + "\n");
    connection.end_chunks();
  });
  // Tabs as well as blanks are trimmed from the ends of a token, so "tok-123" is what must arrive.
  auto worker = stream_worker(server, "\ttok-123 ");
  ASSERT_EQ(pellora::test_support::run_stream(*worker).completed, 1);
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/chat/stream");
  EXPECT_EQ(request.header("x-pellora-token"), "tok-123");
  EXPECT_EQ(request.header("user-agent"), "Pellora/1.3.5-prototype");
  EXPECT_EQ(request.header("accept"), "application/json");
  EXPECT_EQ(request.header("content-type"), "application/json");
  // Compares parsed objects, so the order of the members and the spacing in the sent text do not
  // matter.
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object(),
            chat_payload());
}

TEST(StreamReader, FollowsPermanentRedirectWithTheBody) {
  ScriptedHttpServer server([](ScriptedConnection& connection) {
    if (connection.request.path == "/chat/stream") {
      // Unlike 302, status 308 requires the client to repeat the same method with the same body.
      // The script then runs again for the new path and takes the other branch.
      connection.send_head(308, JSON, 0, "Location: /v2/chat/stream\r\n");
      return;
    }
    // The finding is sent back as the delta text, so a lost body shows up in the worker's log as
    // "nobody".
    const bool got_body = !connection.request.body.empty();
    connection.send_head(200, NDJSON);
    connection.send_chunk(std::string(R"({"type": "delta", "delta": ")") +
                          (got_body ? "body" : "nobody") + "\"}\n" + DONE + "\n");
    connection.end_chunks();
  });
  auto worker = stream_worker(server);
  const WorkerLog log = pellora::test_support::run_stream(*worker);
  EXPECT_TRUE(log.one_terminal_last());
  EXPECT_EQ(log.completed, 1) << log.failure.toStdString();
  EXPECT_EQ(log.deltas, QStringList{"body"});
}

// ---- Stop in every state
// -------------------------------------------------------------------------

TEST(StreamStop, StopBreaksAWaitingReadAtOnce) {
  // The server stalls after one delta; the read time-out is far beyond the test's limit, so only
  // the stop can end the run.
  ScriptedHttpServer server([](ScriptedConnection& connection) {
    connection.send_head(200, NDJSON);
    connection.send_chunk(R"({"type": "start", "model": "m"})"
                          "\n"
                          R"({"type": "delta", "delta": "Hi"})"
                          "\n");
    // The stall of 5 minutes and the time-outs of 10 are both far longer than the 20 seconds
    // allowed for the run, so neither can end it by accident.
    connection.wait_for_client_close(std::chrono::minutes(5));
  });
  auto worker = stream_worker(server);
  worker->set_timeouts(10min, 10min);
  // The check for "Hi" below needs the hook to run after that delta was seen, when the worker is
  // back in a blocking read. Setting a flag alone would not be enough then; the read itself has to
  // be interrupted.
  const WorkerLog log = pellora::test_support::run_stream(
      *worker, [](StreamRequestThread& w) { w.stop(); }, 20s);
  EXPECT_FALSE(log.hung);
  EXPECT_TRUE(log.one_terminal_last()) << log.events.join(" | ").toStdString();
  EXPECT_TRUE(log.stopped());
  EXPECT_EQ(log.deltas, QStringList{"Hi"});
  EXPECT_TRUE(server.wait_for_finished_scripts(1, 10s));  // the connection was closed
}

TEST(StreamStop, StopBeforeTheHeadersArrive) {
  ScriptedHttpServer server([](ScriptedConnection& connection) {
    connection.wait_for_client_close(std::chrono::minutes(5));
  });
  auto worker = stream_worker(server);
  worker->set_timeouts(10min, 10min);
  // Must come before the timer, which needs the application's event handling to fire.
  pellora::test_support::core_application();
  // Runs once the event loop turns, and hands the polling to a separate thread so that the loop
  // stays free to deliver the worker's signals.
  QTimer::singleShot(0, [&] {
    // Stop once the request has reached the server.
    std::thread([&] {
      // Up to 2000 polls of 5 ms, about 10 seconds and so within the limit of the run. If no
      // request has come by then the stop is sent anyway, and the request count below fails the
      // test.
      for (int i = 0; i < 2000 && server.requests().empty(); ++i) std::this_thread::sleep_for(5ms);
      worker->stop();
    }).detach();
  });
  const WorkerLog log = pellora::test_support::run_stream(*worker, {}, 20s);
  EXPECT_FALSE(log.hung);
  EXPECT_TRUE(log.one_terminal_last());
  EXPECT_TRUE(log.stopped());
  // The stop must not lead to a second attempt.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(StreamStop, StopBeforeStartSendsNothing) {
  ScriptedHttpServer server([](ScriptedConnection& connection) {
    // A complete answer is ready, so a worker that forgot the early stop would finish as done and
    // leave a recorded request behind.
    connection.send_head(200, NDJSON);
    connection.send_chunk(DONE + "\n");
    connection.end_chunks();
  });
  auto worker = stream_worker(server);
  // Both calls come before the run, so the request to stop has to be remembered across the start,
  // and repeating it must not add a second terminal signal.
  worker->stop();
  worker->stop();
  const WorkerLog log = pellora::test_support::run_stream(*worker);
  EXPECT_TRUE(log.one_terminal_last());
  EXPECT_TRUE(log.stopped());
  EXPECT_TRUE(server.requests().empty());
}

TEST(StreamStop, AnyFailureAfterAStopIsTheStopResult) {
  struct Case {
    const char* name;
    std::function<void(ScriptedConnection&)> script;
  };
  const std::string first = R"({"type": "delta", "delta": "one"})"
                            "\n";
  // Each script sends one delta, which leads to the stop, and then pauses 100 ms so that the stop
  // is in place before the ending arrives. The endings would otherwise give an unexpected end, an
  // error, a normal completion and a transport failure.
  const Case cases[] = {
      {"ends early",
       [&](ScriptedConnection& c) {
         c.send_head(200, NDJSON);
         c.send_chunk(first);
         std::this_thread::sleep_for(100ms);
         c.end_chunks();
       }},
      {"error event",
       [&](ScriptedConnection& c) {
         c.send_head(200, NDJSON);
         c.send_chunk(first);
         std::this_thread::sleep_for(100ms);
         c.send_chunk(R"({"type": "error", "message": "AI request failed (RuntimeError)."})"
                      "\n");
         c.end_chunks();
       }},
      {"done after the stop",
       [&](ScriptedConnection& c) {
         c.send_head(200, NDJSON);
         c.send_chunk(first);
         std::this_thread::sleep_for(100ms);
         c.send_chunk(DONE + "\n");
         c.end_chunks();
       }},
      {"reset",
       [&](ScriptedConnection& c) {
         c.send_head(200, NDJSON);
         c.send_chunk(first);
         std::this_thread::sleep_for(100ms);
         c.reset();
       }},
  };
  for (const Case& c : cases) {
    ScriptedHttpServer server(c.script);
    auto worker = stream_worker(server);
    const WorkerLog log =
        pellora::test_support::run_stream(*worker, [](StreamRequestThread& w) { w.stop(); });
    EXPECT_TRUE(log.one_terminal_last()) << c.name;
    EXPECT_TRUE(log.stopped()) << c.name << ": " << log.failure.toStdString();
    // The default of -1 would show up if the member were missing, so 0.0 proves that the stop
    // result really contains it. It also rules out the late done event, whose value is 0.125.
    EXPECT_EQ(log.completion.value("credits_used").toDouble(-1), 0.0) << c.name;
  }
}

TEST(StreamStop, StopAfterTheEndChangesNothing) {
  ScriptedHttpServer server([](ScriptedConnection& connection) {
    connection.send_head(200, NDJSON);
    connection.send_chunk(R"({"type": "delta", "delta": "all"})"
                          "\n" +
                          DONE + "\n");
    connection.end_chunks();
  });
  auto worker = stream_worker(server);
  WorkerLog log = pellora::test_support::run_stream(*worker);
  ASSERT_TRUE(log.one_terminal_last());
  // Confirms a normal end first; otherwise the stops below would not be testing a finished worker.
  ASSERT_EQ(log.completion.value("type").toString(), "done");
  QObject context;
  int later = 0;
  // Connected only after the run, so the counter sees nothing of the regular completion and any
  // count comes from the late stops.
  QObject::connect(worker.get(), &StreamRequestThread::completed, &context, [&] { ++later; });
  QObject::connect(worker.get(), &StreamRequestThread::failed, &context, [&] { ++later; });
  worker->stop();
  worker->stop();
  // A wrongly emitted signal could still be waiting in the queue, so pending events are delivered
  // before the counter is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(later, 0);
  // The request is recorded even though it has no effect on the result any more.
  EXPECT_TRUE(worker->stop_requested());
}

TEST(StreamStop, StopFromAnotherThreadWhileDeltasPour) {
  // Many deltas in flight and stops racing with reading: still exactly one terminal, the stop
  // result, and never a failure.
  ScriptedHttpServer server([](ScriptedConnection& connection) {
    connection.send_head(200, NDJSON);
    for (int i = 0; i < 30000; ++i) {
      // After the stop closes the connection, sending fails and the script returns instead of
      // working through the rest of the 30000 deltas.
      if (!connection.send_chunk(R"({"type": "delta", "delta": "d"})"
                                 "\n"))
        return;
    }
    connection.send_chunk(DONE + "\n");
    connection.end_chunks();
  });
  for (int round = 0; round < 3; ++round) {
    auto worker = stream_worker(server);
    // Holds the stopper back until the hook has run, so that the stops fall into the reading and
    // not before the start. It is atomic because two threads use it without a lock.
    std::atomic<bool> go{false};
    std::thread stopper([&] {
      while (!go) std::this_thread::yield();
      // Repeated calls in quick succession may meet the worker while it is already handling the
      // first one; they must still add up to one terminal signal.
      for (int i = 0; i < 3; ++i) worker->stop();
    });
    const WorkerLog log =
        pellora::test_support::run_stream(*worker, [&](StreamRequestThread&) { go = true; });
    // Needed before the round ends: the stopper uses the worker and the flag by reference, and
    // destroying a std::thread that has not been joined terminates the program.
    stopper.join();
    EXPECT_TRUE(log.one_terminal_last()) << round;
    EXPECT_TRUE(log.stopped()) << round << ": " << log.failure.toStdString();
  }
}

TEST(WorkerLifetime, DestroyingARunningWorkerCancelsAndWaits) {
  ScriptedHttpServer server([](ScriptedConnection& connection) {
    connection.wait_for_client_close(std::chrono::minutes(5));
  });
  pellora::test_support::core_application();
  {
    // Both workers are locals of this block. They are destroyed in reverse order, the JSON worker
    // first, while the server outside the block stays alive to see the connections close.
    StreamRequestThread stream(QString::fromStdString(server.url("/chat/stream")), _headers({}),
                               chat_payload());
    stream.start();
    JsonRequestThread json("GET", QString::fromStdString(server.url("/health")), _headers({}));
    json.start();
    // Waits up to about 10 seconds for both requests to be recorded, so that the destructors meet
    // workers that are in the middle of an exchange and not ones that have yet to connect.
    for (int i = 0; i < 2000 && server.requests().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  }  // both destructors must return without waiting for the minutes-long stall
  // Each script ends early only when its client closes. Two finished scripts within 10 seconds,
  // against a stall of 5 minutes, show that both connections were really dropped.
  EXPECT_TRUE(server.wait_for_finished_scripts(2, 10s));
}
