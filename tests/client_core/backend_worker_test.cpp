// Request workers against the real backend on a loopback port (and, behind it, the fake
// Responses API): refusals as the backend words them, a real answer stream, and a stop.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <memory>
#include <thread>

#include "backend/app/server.h"
#include "backend/base/settings.h"
#include "client/core/backend_request.h"
#include "client/core/request_workers.h"
#include "tests/client_core/worker_recorder.h"
#include "tests/support/fake_upstream.h"

using namespace pellora::client;
using namespace std::chrono_literals;
using pellora::backend::BackendServer;
using pellora::backend::Settings;
using pellora::test_support::FakeUpstream;
using pellora::test_support::Reply;
using pellora::test_support::StreamEnd;
using pellora::test_support::StreamScript;
using pellora::test_support::WorkerLog;

namespace {

// Starts a backend on its own thread, sends it requests through JsonRequestThread and
// StreamRequestThread, and judges each worker by the WorkerLog that run_json or run_stream
// returns. Every test builds its backend from settings_with and takes its addresses from url(),
// since the port is known only after binding. The two tests that need an answer script a
// FakeUpstream first and declare it before the backend, so it is destroyed after the server thread
// has been joined.
class RunningBackend {
 public:
  explicit RunningBackend(Settings settings) : _server(std::move(settings)) {
    // Port 0 lets the system pick a free port. Binding before the thread starts means port() is
    // usable once the constructor returns, and a failure throws while there is no thread left to
    // join.
    if (!_server.bind("127.0.0.1", 0)) throw std::runtime_error("backend could not bind");
    _thread = std::thread([this] { _server.serve(); });
  }
  ~RunningBackend() {
    // The stop has to come first: serve() runs on this thread, so join() would otherwise wait for
    // as long as it keeps serving.
    _server.stop();
    _thread.join();
  }
  QString url(QStringView path) const {
    // The base address ends in slashes on purpose, so each request also checks that _backend_url
    // joins it properly to a path that starts with one.
    return _backend_url(QString("http://127.0.0.1:%1///").arg(_server.port()), path);
  }

 private:
  BackendServer _server;
  std::thread _thread;
};

// Without an upstream the API key stays at the default of Settings, which the health and
// missing-key tests rely on being unset.
Settings settings_with(const std::string& token, const FakeUpstream* upstream = nullptr) {
  Settings settings;
  settings.backend_token = token;
  if (upstream) {
    settings.openai_api_key = upstream->api_key();
    settings.openai_base_url = upstream->base_url();
  }
  return settings;
}

QJsonObject chat_request(const QString& text) {
  return QJsonObject{{"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", text}}}},
                     {"model", "gpt-5.4-mini"},
                     {"web_search", false},
                     {"response_length", "balanced"}};
}

}  // namespace

TEST(BackendWorkers, AccessTokenRefusalsAndSuccess) {
  RunningBackend backend(settings_with("s3cret"));
  struct Case {
    const char* token_setting;
    bool passes;
  };
  // The token must match whole and in case, so "s3cre" and "S3CRET" are refused, while blanks
  // around it are dropped: "  s3cret\t" passes.
  const Case cases[] = {{"", false},      {"   ", false},   {"S3CRET", false},
                        {"s3cre", false}, {"s3cret", true}, {"  s3cret\t", true}};
  for (const Case& c : cases) {
    JsonRequestThread health("GET", backend.url(u"/health"), _headers(c.token_setting), {}, 15);
    const WorkerLog log = pellora::test_support::run_json(health);
    EXPECT_TRUE(log.one_terminal_last()) << c.token_setting;
    if (c.passes) {
      // Stops here on a failure, because the fields read below would then be missing; the failure
      // text says why.
      ASSERT_EQ(log.completed, 1) << log.failure.toStdString();
      EXPECT_EQ(log.completion.value("status").toString(), "ok");
      EXPECT_EQ(log.completion.value("version").toString(), "1.3.5-prototype");
      EXPECT_TRUE(log.completion.value("token_required").toBool());
      EXPECT_FALSE(log.completion.value("openai_key_configured").toBool());
    } else {
      EXPECT_EQ(log.failure, "Backend error 401: Invalid Pellora access token.") << c.token_setting;
    }
  }
  StreamRequestThread stream(backend.url(u"/chat/stream"), _headers("wrong"), chat_request("Hi"));
  const WorkerLog stream_log = pellora::test_support::run_stream(stream);
  EXPECT_TRUE(stream_log.one_terminal_last());
  EXPECT_EQ(stream_log.failure, "Backend error 401: Invalid Pellora access token.");
}

TEST(BackendWorkers, ValidationFailuresCarryTheDetailArrayAsText) {
  // An empty backend token turns the token check off; otherwise these requests would end in 401
  // before their bodies were validated.
  RunningBackend backend(settings_with(""));
  JsonRequestThread clarify("POST", backend.url(u"/clarify"), _headers({}),
                            QJsonObject{{"answers", QJsonArray{}}}, 150);
  const WorkerLog clarify_log = pellora::test_support::run_json(clarify);
  EXPECT_TRUE(clarify_log.one_terminal_last());
  const QString prefix = "Backend error 422: ";
  ASSERT_TRUE(clarify_log.failure.startsWith(prefix + "[")) << clarify_log.failure.toStdString();
  // Cutting off the 19 characters of the prefix must leave nothing but the JSON array, or it would
  // not parse.
  const QJsonDocument detail =
      QJsonDocument::fromJson(clarify_log.failure.mid(prefix.size()).toUtf8());
  ASSERT_TRUE(detail.isArray());
  EXPECT_FALSE(detail.array().isEmpty());

  StreamRequestThread stream(backend.url(u"/chat/stream"), _headers({}),
                             QJsonObject{{"messages", QJsonArray{}}});
  const WorkerLog stream_log = pellora::test_support::run_stream(stream);
  EXPECT_TRUE(stream_log.one_terminal_last());
  EXPECT_TRUE(stream_log.failure.startsWith(prefix + "[")) << stream_log.failure.toStdString();
}

TEST(BackendWorkers, StreamsARealAnswer) {
  FakeUpstream upstream;
  // The answer comes in three pieces that must join in order, and the "ö" takes two bytes in
  // UTF-8, so a wrong decoding would show.
  upstream.push(Reply::stream(StreamScript{.deltas = {"Hel", "lo", ", wörld"}}));
  RunningBackend backend(settings_with("tok", &upstream));
  StreamRequestThread stream(backend.url(u"/chat/stream"), _headers("tok"), chat_request("Hi"));
  const WorkerLog log = pellora::test_support::run_stream(stream);
  EXPECT_TRUE(log.one_terminal_last()) << log.events.join(" | ").toStdString();
  ASSERT_EQ(log.completed, 1) << log.failure.toStdString();
  EXPECT_EQ(log.model, "gpt-5.4-mini");
  EXPECT_EQ(log.text(), QString::fromUtf8("Hello, wörld"));
  EXPECT_EQ(log.completion.value("type").toString(), "done");
  EXPECT_TRUE(log.completion.value("sources").isArray());
  EXPECT_GT(log.completion.value("credits_used").toDouble(), 0.0);
  EXPECT_EQ(log.completion.value("usage").toObject().value("total_tokens").toInt(), 46);
}

TEST(BackendWorkers, StreamWithoutAnApiKeyFailsWithItsErrorLine) {
  RunningBackend backend(settings_with(""));
  StreamRequestThread stream(backend.url(u"/chat/stream"), _headers({}), chat_request("Hi"));
  const WorkerLog log = pellora::test_support::run_stream(stream);
  EXPECT_TRUE(log.one_terminal_last());
  // The model has arrived although the request fails: the stream had already begun, so the failure
  // comes as a line inside it and not as "Backend error" with a status.
  EXPECT_EQ(log.model, "gpt-5.4-mini");
  EXPECT_TRUE(log.failure.startsWith("AI request failed (")) << log.failure.toStdString();
}

TEST(BackendWorkers, StopEndsARealStreamWithTheStopResult) {
  FakeUpstream upstream;
  // After "Partial" the upstream keeps the stream open, so the answer cannot finish by itself and
  // only the stop ends it.
  upstream.push(Reply::stream(StreamScript{.deltas = {"Partial"}, .end = StreamEnd::stall}));
  RunningBackend backend(settings_with("", &upstream));
  StreamRequestThread stream(backend.url(u"/chat/stream"), _headers({}), chat_request("Hi"));
  const WorkerLog log = pellora::test_support::run_stream(
      stream, [](StreamRequestThread& worker) { worker.stop(); }, 30s);
  // Lets the held reply go before the backend and the upstream are torn down.
  upstream.release_stalls();
  EXPECT_FALSE(log.hung);
  EXPECT_TRUE(log.one_terminal_last());
  EXPECT_TRUE(log.stopped());
  // Text received before the stop is kept.
  EXPECT_EQ(log.text(), "Partial");
}
