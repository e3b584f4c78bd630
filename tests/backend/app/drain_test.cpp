// Draining a real BackendServer in this process: /health reports it, new AI work is refused,
// open streams finish or, when the time runs out, end with their error line; stop() cuts it short.
#include <gtest/gtest.h>

#include <future>

#include "backend/app/server.h"
#include "tests/backend/backend_test_env.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/loopback_http.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;
using test_support::http_exchange;
using test_support::LoopbackHttp;
using test_support::Reply;

constexpr const char* CHAT = R"({"messages": [{"role": "user", "content": "Hi"}]})";

// Connects a real server to a fake upstream. `fake` is declared before `server`, so it exists
// first and is destroyed last, and the server never outlives the upstream it calls.
struct DrainHarness {
  DrainHarness() {
    Settings s;
    s.openai_api_key = fake.api_key();
    s.openai_base_url = fake.base_url();
    server.emplace(s);
  }
  std::unique_ptr<LoopbackHttp> open_held_stream() {
    // The fake sends "one" and then holds "two" back until release_stalls(), so the stream stays
    // open for as long as a test needs.
    fake.push(Reply::stream({.deltas = {"one", "two"}, .hold_after_deltas = 1}));
    auto stream = std::make_unique<LoopbackHttp>("127.0.0.1", server->port());
    stream->send("POST", "/chat/stream", CHAT);
    // Waiting for the first delta proves that the stream is under way before the caller starts to
    // drain. EXPECT is used because ASSERT cannot leave a function that returns a value.
    EXPECT_TRUE(stream->read_until("\"one\"", 10s)) << stream->received();
    return stream;
  }
  test_support::HttpReply get(const std::string& path) {
    return http_exchange("127.0.0.1", server->port(), "GET", path);
  }
  test_support::FakeUpstream fake;
  // Optional because the settings need the key and address of `fake` first, so the server is built
  // in the constructor's body.
  std::optional<testing::RunningServer> server;
};

TEST(Drain, OpenStreamsFinishWhileNewWorkIsRefused) {
  DrainHarness h;
  auto stream = h.open_held_stream();
  EXPECT_EQ(h.server->server().context().open_streams.count(), 1);
  // drain_and_stop() blocks until the streams are done, so it runs on a thread of its own. The
  // future is declared after `h`, and its destructor waits for that thread, so the server outlives
  // the call.
  auto drained = std::async(std::launch::async,
                            [&] { h.server->server().drain_and_stop(std::chrono::seconds(20)); });
  while (!h.server->server().context().draining.load()) std::this_thread::yield();

  // The loop above waited for the draining flag; without it these requests could arrive before
  // draining had begun and get normal answers.
  const auto health = h.get("/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, R"({"status": "draining"})");
  EXPECT_EQ(h.get("/models").status, 200);
  const auto refused = http_exchange("127.0.0.1", h.server->port(), "POST", "/chat/stream", CHAT);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"detail": "The backend is shutting down. Please retry."})");
  // A bad body is still a bad body first.
  EXPECT_EQ(http_exchange("127.0.0.1", h.server->port(), "POST", "/clarify", "{}").status, 422);
  EXPECT_EQ(drained.wait_for(100ms), std::future_status::timeout);  // still waiting

  // The upstream may now send the rest, which lets the stream end normally and, with it, the
  // drain.
  h.fake.release_stalls();
  const auto done = stream->finish(10s);
  EXPECT_TRUE(done.complete);
  EXPECT_NE(done.body.find(R"("type": "done")"), std::string::npos) << done.body;
  EXPECT_EQ(drained.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(h.server->server().context().open_streams.count(), 0);
}

TEST(Drain, TimeRunsOutWithTheErrorLineAndStopCutsItShort) {
  {
    DrainHarness h;
    auto stream = h.open_held_stream();
    // With no time to wait the call can run on this thread, although the upstream is never
    // released in this block.
    h.server->server().drain_and_stop(0ms);
    const auto ended = stream->finish(10s);
    // The response itself ends properly, with the error as its last line; only the answer inside
    // it is unfinished.
    EXPECT_TRUE(ended.complete);
    EXPECT_NE(
        ended.body.find(R"({"type": "error", "message": "AI request failed (ServerShutdown)."})"),
        std::string::npos)
        << ended.body;
    EXPECT_EQ(ended.body.find(R"("type": "done")"), std::string::npos);
  }
  {
    DrainHarness h;
    auto stream = h.open_held_stream();
    auto drained = std::async(std::launch::async,
                              [&] { h.server->server().drain_and_stop(std::chrono::seconds(60)); });
    while (!h.server->server().context().draining.load()) std::this_thread::yield();
    // Called while the drain may still wait for up to 60 s. That it returns within 5 s shows that
    // stop() ended the wait, since the stream is still held.
    h.server->server().stop();
    EXPECT_EQ(drained.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(stream->finish(5s).complete);  // cut off, no last line
    h.fake.release_stalls();
  }
}

}  // namespace
}  // namespace pellora::backend
