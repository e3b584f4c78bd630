// A stream that goes silent on HTTP/2 may mean its connection died under it (a frozen proxy, a
// dropped route) before the connection's own watch noticed. The stream's time-out then asks the
// connection with a PING and keeps new streams off it until it answers, so the retry goes out on
// a new connection instead of waiting on the dead one.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "backend/upstream/curl_multi_loop.h"
#include "backend/upstream/h2_client.h"
#include "backend/upstream/openai_stream_call.h"
#include "tests/support/h2_upstream.h"
#include "tests/support/tcp_forwarder.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;

struct CallResult {
  bool ended = false;
  std::string failure;  // empty for success
  std::string text;
};

// Runs one streamed call on `loop` until it ends (or 20 s pass).
CallResult run_call(boost::asio::io_context& io, CurlMultiLoop& loop,
                    const OpenAIClientOptions& options) {
  CallResult result;
  StreamCall::Handlers handlers;
  handlers.on_event = [&result](const nlohmann::ordered_json& event) {
    if (event.value("type", "") == "response.output_text.delta") {
      result.text += event.value("delta", "");
    }
    return true;
  };
  handlers.on_end = [&result](std::exception_ptr failure) {
    result.ended = true;
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      result.failure = error.what();
    }
  };
  const auto call = StreamCall::start(loop, options, {{"model", "gpt-5.4-mini"}, {"input", "hi"}},
                                      std::move(handlers));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!result.ended && std::chrono::steady_clock::now() < deadline) io.run_for(20ms);
  return result;
}

TEST(H2SilentStream, TheRetryOfASilentStreamGoesOutOnANewConnection) {
  test_support::H2Upstream upstream({.deltas = 3, .gap = 5ms});
  test_support::TcpForwarder path(upstream.port());
  boost::asio::io_context io;
  H2Client http2(io);
  std::optional<CurlMultiLoop> loop(std::in_place, io);
  loop->use_http2(&http2);
  OpenAIClientOptions options;
  options.api_key = "sk-silent-stream-secret-12";
  options.base_url = "https://127.0.0.1:" + std::to_string(path.port()) + "/v1";
  options.ca_file = upstream.ca_file();
  // Shorter than the connection's own watch (a PING after 3 s of silence, 3 s for its answer):
  // only the stream's time-out can save the retry here.
  options.timeout = 1s;
  options.max_retries = 1;

  const CallResult first = run_call(io, *loop, options);
  ASSERT_TRUE(first.ended);
  ASSERT_EQ(first.failure, "");
  ASSERT_EQ(first.text, "d0d1d2");
  ASSERT_EQ(path.connections(), 1);

  path.freeze_all();
  const CallResult second = run_call(io, *loop, options);
  ASSERT_TRUE(second.ended);
  EXPECT_EQ(second.failure, "");
  EXPECT_EQ(second.text, "d0d1d2");
  EXPECT_EQ(path.connections(), 2);

  loop->abandon_all();
  http2.abandon_all();
  loop.reset();
}

}  // namespace
}  // namespace pellora::backend
