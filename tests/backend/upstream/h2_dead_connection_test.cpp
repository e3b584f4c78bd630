// A path to the upstream that goes silent without closing (a frozen proxy, a dropped route): the
// HTTP/2 client asks the silent connection with a PING, closes it when no answer comes, and the
// streams on it go again on a new connection, so every new stream completes within seconds
// instead of waiting for the answer time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "backend/base/log.h"
#include "tests/backend/chat_harness.h"
#include "tests/support/h2_upstream.h"
#include "tests/support/tcp_forwarder.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;
using chat_testing::chat_body;
using chat_testing::ChatHarness;
using chat_testing::count_records;
using chat_testing::StreamAnswer;

TEST(H2DeadConnection, StreamsOnAFrozenPathCompleteOnANewConnection) {
  ScopedLogCapture logs;
  test_support::H2Upstream upstream({.deltas = 3, .gap = 5ms});
  test_support::TcpForwarder path(upstream.port());
  Settings settings;
  settings.openai_api_key = "sk-dead-connection-secret-11";
  settings.openai_base_url = "https://127.0.0.1:" + std::to_string(path.port()) + "/v1";
  settings.upstream_ca_file = upstream.ca_file();
  settings.max_requests_per_minute = 100000;
  ServerOptions options;
  options.io_threads = 1;
  ChatHarness h(settings, false, options);

  // A connection in use, then the path under it freezes.
  ASSERT_EQ(h.post_stream(chat_body()).types().back(), "done");
  ASSERT_EQ(path.connections(), 1);
  path.freeze_all();

  constexpr int STREAMS = 20;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<StreamAnswer>> answers;
  for (int i = 0; i < STREAMS; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return h.post_stream(chat_body()); }));
  }
  for (auto& future : answers) {
    const StreamAnswer answer = future.get();
    ASSERT_FALSE(answer.lines.empty());
    EXPECT_EQ(answer.types().back(), "done") << answer.body;
    EXPECT_EQ(answer.text(), "d0d1d2");
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 12s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_GE(path.connections(), 2);
  EXPECT_EQ(count_records(logs, "ERROR"), 0) << logs.text();
}

}  // namespace
}  // namespace pellora::backend
