// The Redis rate-limit step on an I/O loop (hiredis's asynchronous API on the loop's reactor),
// against a real redis-server: the same windows as the blocking limiter, many checks in flight
// on one connection, 503 at once while Redis is away and after its time-out when it stops
// answering, recovery, a flushed script cache, and no callback after abandon().
#include "backend/limits/redis_loop_limiter.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/http_error.h"
#include "backend/base/log.h"
#include "backend/limits/redis_rate_limiter.h"
#include "tests/backend/backend_test_env.h"
#include "tests/support/service_processes.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;
using test_support::RedisProcess;

constexpr const char* PASSWORD = "loop-limiter-pw-4c1d";
constexpr int NOT_YET = -1;

// 200 when passed, else the refusal's status; NOT_YET until answered.
int status_of(std::exception_ptr refusal) {
  if (!refusal) return 200;
  try {
    std::rethrow_exception(refusal);
  } catch (const HttpError& e) {
    return e.status;
  } catch (...) {
    return 500;
  }
}

class RedisLoopLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisProcess::available()) {
      GTEST_SKIP() << "redis-server is not installed (scripts/bootstrap installs it)";
    }
    redis = std::make_unique<RedisProcess>(dir.path(), PASSWORD);
  }
  RedisUrl url() const { return *RedisUrl::parse(redis->url()); }

  // Starts checks for `clients` at once, then runs the loop until all are answered (or 5 s).
  std::vector<int> check_all(LoopLimiter& limiter, const std::vector<std::string>& clients) {
    auto statuses = std::make_shared<std::vector<int>>(clients.size(), NOT_YET);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      limiter.rate_limit(clients[i], [statuses, i](std::exception_ptr refusal) {
        (*statuses)[i] = status_of(refusal);
      });
    }
    run_until([&] {
      for (int s : *statuses) {
        if (s == NOT_YET) return false;
      }
      return true;
    });
    return *statuses;
  }
  int check(LoopLimiter& limiter, const std::string& client) {
    return check_all(limiter, {client}).front();
  }
  template <typename Done>
  void run_until(Done done, std::chrono::milliseconds at_most = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + at_most;
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_for(5ms);
  }
  static int count(const std::vector<int>& statuses, int status) {
    return static_cast<int>(std::count(statuses.begin(), statuses.end(), status));
  }
  static int records(const ScopedLogCapture& log, const std::string& text) {
    int n = 0;
    for (const auto& record : log.records()) n += record.find(text) != std::string::npos;
    return n;
  }

  testing::TempDir dir;
  std::unique_ptr<RedisProcess> redis;
  boost::asio::io_context io;
};

TEST_F(RedisLoopLimiterTest, TheSameWindowsAsTheBlockingLimiterWithManyChecksInFlight) {
  RedisRateLimiter shared(url(), 20);
  auto limiter = shared.for_loop(io);
  ASSERT_NE(limiter, nullptr);
  // Fifty checks on one connection before any answer: exactly the limit passes.
  const std::vector<int> burst = check_all(*limiter, std::vector<std::string>(50, "10.0.0.1"));
  EXPECT_EQ(count(burst, 200), 20);
  EXPECT_EQ(count(burst, 429), 30);
  // The blocking limiter reads the same window; another client has its own.
  EXPECT_THROW(shared.rate_limit("10.0.0.1"), HttpError);
  EXPECT_EQ(check(*limiter, "10.0.0.2"), 200);
  EXPECT_EQ(redis->integer({"ZCARD", "pellora:rate:10.0.0.1"}), 20);
}

TEST_F(RedisLoopLimiterTest, AwayRedisIsRefusedAtOnceAndTheLoopRecovers) {
  RedisLimiterOptions options;
  options.retry_pause = 200ms;
  RedisRateLimiter shared(url(), 100, options);
  auto limiter = shared.for_loop(io);
  ScopedLogCapture log;
  ASSERT_EQ(check(*limiter, "c"), 200);

  // Closed while idle (a restart): nothing fails, the next check connects again.
  redis->stop();
  run_until([] { return false; }, 100ms);
  redis->start();
  EXPECT_EQ(check(*limiter, "c"), 200);
  EXPECT_EQ(records(log, " WARNING Rate limiter unavailable"), 0) << log.text();

  redis->stop();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(check(*limiter, "c"), 503);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms) << "refused connect: no wait";
  // Within the pause the answer comes before the loop runs at all.
  int during_pause = NOT_YET;
  limiter->rate_limit("c", [&](std::exception_ptr r) { during_pause = status_of(r); });
  EXPECT_EQ(during_pause, 503);

  redis->start();
  int status = 503;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((status = check(*limiter, "c")) == 503 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(records(log, " WARNING Rate limiter unavailable"), 1) << log.text();
  EXPECT_EQ(records(log, " INFO Rate limiter: Redis at 127.0.0.1:"), 1) << log.text();
  EXPECT_EQ(log.text().find(PASSWORD), std::string::npos) << log.text();
}

TEST_F(RedisLoopLimiterTest, ARedisThatStopsAnsweringIsRefusedAfterTheTimeOut) {
  RedisLimiterOptions options;
  options.command_timeout = 300ms;
  options.retry_pause = 50ms;
  RedisRateLimiter shared(url(), 100, options);
  auto limiter = shared.for_loop(io);
  ASSERT_EQ(check(*limiter, "c"), 200);
  redis->signal(SIGSTOP);
  const auto asked = std::chrono::steady_clock::now();
  const std::vector<int> frozen = check_all(*limiter, {"a", "b", "c"});
  const auto waited = std::chrono::steady_clock::now() - asked;
  redis->signal(SIGCONT);
  EXPECT_EQ(count(frozen, 503), 3);
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  std::this_thread::sleep_for(60ms);  // past the pause
  EXPECT_EQ(check(*limiter, "c"), 200);
}

TEST_F(RedisLoopLimiterTest, AFlushedScriptCacheAndAWrongPassword) {
  {
    RedisRateLimiter shared(url(), 100);
    auto limiter = shared.for_loop(io);
    ASSERT_EQ(check(*limiter, "c"), 200);
    redis->integer({"SCRIPT", "FLUSH"});  // not an integer reply: only its effect counts
    EXPECT_EQ(check(*limiter, "c"), 200) << "NOSCRIPT: the script's text goes again";
    EXPECT_EQ(redis->integer({"ZCARD", "pellora:rate:c"}), 2);
  }
  RedisUrl wrong = url();
  wrong.password = "not-the-password-38";
  RedisRateLimiter shared(wrong, 5);
  auto limiter = shared.for_loop(io);
  ScopedLogCapture log;
  EXPECT_EQ(check(*limiter, "c"), 503);
  EXPECT_NE(log.text().find("AUTH refused"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("not-the-password-38"), std::string::npos) << log.text();
}

TEST_F(RedisLoopLimiterTest, AbandonedChecksAreNeverAnswered) {
  RedisRateLimiter shared(url(), 100);
  auto limiter = shared.for_loop(io);
  int answered = 0;
  for (int i = 0; i < 10; ++i) limiter->rate_limit("c", [&](std::exception_ptr) { ++answered; });
  limiter->abandon();
  run_until([] { return false; }, 200ms);
  EXPECT_EQ(answered, 0);
  // Usable again afterwards, and safe to destroy with checks in flight.
  EXPECT_EQ(check(*limiter, "c"), 200);
  limiter->rate_limit("c", [&](std::exception_ptr) { ++answered; });
  limiter.reset();
  run_until([] { return false; }, 100ms);
  EXPECT_EQ(answered, 0);
}

}  // namespace
}  // namespace pellora::backend
