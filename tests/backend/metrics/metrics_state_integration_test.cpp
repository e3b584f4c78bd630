// What a scrape shows of the server's state, with the real parts behind it: Redis up and down
// (a real redis-server, stopped and started again, with no traffic between the scrapes), the
// drain at shutdown with a stream still open, and the upstream's HTTP/2 connections (the TLS
// stand-in) while they last.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "backend/base/redis_url.h"
#include "tests/backend/backend_test_env.h"
#include "tests/backend/chat_harness.h"
#include "tests/backend/metrics/metrics_scrape.h"
#include "tests/support/h2_upstream.h"
#include "tests/support/loopback_http.h"
#include "tests/support/service_processes.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;
using chat_testing::chat_body;
using chat_testing::ChatHarness;
using chat_testing::wait_until;
using metrics_testing::scrape;
using metrics_testing::value_of;
using test_support::Reply;

TEST(MetricsState, RedisUpAndDownAsEachScrapeFindsIt) {
  if (!test_support::RedisProcess::available()) {
    GTEST_SKIP() << "redis-server is not installed (scripts/bootstrap installs it)";
  }
  testing::TempDir dir;
  test_support::RedisProcess redis(dir.path(), "metrics-pw-77");
  Settings settings;
  settings.redis_url = RedisUrl::parse(redis.url());
  ChatHarness h(settings);
  ASSERT_TRUE(h.bound);
  const int port = h.server->port();
  const std::string up = "pellora_redis_up";
  EXPECT_EQ(value_of(scrape(port), up), 1);
  redis.stop();
  // No request in between: the scrape's own PING finds it gone.
  EXPECT_TRUE(
      wait_until([&] { return scrape(port).count(up) && value_of(scrape(port), up) == 0; }));
  EXPECT_EQ(h.post_stream(chat_body()).status, 503);
  redis.start();
  EXPECT_TRUE(wait_until([&] { return value_of(scrape(port), up) == 1; }));
  h.fake.push(Reply::stream({.deltas = {"ok"}}));
  EXPECT_EQ(h.post_stream(chat_body()).status, 200);
  EXPECT_EQ(value_of(scrape(port), up), 1);
}

TEST(MetricsState, ADrainingServerStillAnswersTheScrapeAndSaysSo) {
  ChatHarness h;
  ASSERT_TRUE(h.bound);
  const int port = h.server->port();
  h.fake.push(Reply::stream({.deltas = {"one", "two"}, .hold_after_deltas = 1}));
  test_support::LoopbackHttp client("127.0.0.1", port);
  client.send("POST", "/chat/stream", chat_body().dump(), {{"Content-Type", "application/json"}});
  ASSERT_TRUE(client.read_until("\"one\"", 10s)) << client.received();
  EXPECT_EQ(value_of(scrape(port), "pellora_draining"), 0);

  auto drained = std::async(std::launch::async, [&] { h.server->drain_and_stop(10s); });
  EXPECT_TRUE(wait_until([&] {
    const auto s = scrape(port);
    return value_of(s, "pellora_draining") == 1 && value_of(s, "pellora_open_streams") == 1;
  }));
  h.fake.release_stalls();
  EXPECT_TRUE(client.finish(10s).complete);
  drained.get();
}

TEST(MetricsState, Http2ConnectionsCountWhileOpen) {
  test_support::H2Upstream upstream(
      {.deltas = 2, .script = {test_support::H2Answer::stall_after(1)}});
  Settings settings;
  settings.openai_base_url = upstream.base_url();
  settings.upstream_ca_file = upstream.ca_file();
  ChatHarness h(settings);
  ASSERT_TRUE(h.bound);
  const int port = h.server->port();
  const std::string open = "pellora_upstream_connections{transport=\"http2\"}";
  const std::string opened = "pellora_upstream_connections_opened_total{transport=\"http2\"}";
  const auto before = scrape(port);
  EXPECT_EQ(value_of(before, open), 0);

  test_support::LoopbackHttp client("127.0.0.1", port);
  client.send("POST", "/chat/stream", chat_body().dump(), {{"Content-Type", "application/json"}});
  ASSERT_TRUE(client.read_until("\"delta\"", 10s)) << client.received();
  const auto during = scrape(port);
  EXPECT_EQ(value_of(during, open), upstream.connections());
  EXPECT_EQ(value_of(during, opened) - value_of(before, opened), upstream.connections());
  EXPECT_EQ(value_of(during, "pellora_upstream_connections{transport=\"curl\"}"), 0);
  // The stand-in ends its connections: none is counted open any more.
  upstream.hang_up_all();
  EXPECT_TRUE(wait_until([&] { return value_of(scrape(port), open) == 0; })) << client.received();
}

}  // namespace
}  // namespace pellora::backend
