// The rate-limit windows in a real redis-server: the same limit and window as in memory,
// atomic across instances, expiring keys, and 503 (never a free pass) while Redis is away.
#include "backend/limits/redis_rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "backend/base/http_error.h"
#include "backend/base/log.h"
#include "tests/backend/backend_test_env.h"
#include "tests/support/service_processes.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;
using test_support::RedisProcess;

// Turns each limiter call into one number through outcome() and compares it with the expected
// status, against a redis-server that the fixture starts for each test. Tests also send their own
// commands to that server, to read a key's size and lifetime or to plant old entries under the
// limiter's key prefix. The password reaches the server and the limiter's URL alike, and the
// outage test searches the log for it, so it must be text that no record would hold by chance.
constexpr const char* PASSWORD = "limiter-pw-7f3a";

// 200 when the request passes, else the refusal's status.
int outcome(RequestLimiter& limiter, const std::string& client) {
  // Only HttpError becomes a status. Another exception would fail a plain test, but would end the
  // whole process if it left one of the racing threads below.
  try {
    limiter.rate_limit(client);
    return 200;
  } catch (const HttpError& e) {
    return e.status;
  }
}

class RedisLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test meets a null redis.
    if (!RedisProcess::available()) {
      GTEST_SKIP() << "redis-server is not installed (scripts/bootstrap installs it)";
    }
    redis = std::make_unique<RedisProcess>(dir.path(), PASSWORD);
  }
  // Gives a new value on each call, so a test may alter its own copy, as the wrong-password test
  // does.
  RedisUrl url() const { return *RedisUrl::parse(redis->url()); }
  // Redis's own clock, in microseconds.
  long long redis_now_us() const {
    // TIME answers seconds and microseconds as two strings. The script joins them into one
    // integer: 1700000000 and 250 give 1700000000000250, still exact in Lua's double.
    const auto t = redis->integer({"EVAL",
                                   "local t = redis.call('TIME') return tonumber(t[1]) * 1000000 "
                                   "+ tonumber(t[2])",
                                   "0"});
    // A failed command becomes 0, which the caller rejects before using it.
    return t.value_or(0);
  }
  // Declared before redis, so it is destroyed after it: the server is gone before its directory
  // is.
  testing::TempDir dir;
  std::unique_ptr<RedisProcess> redis;
};

TEST_F(RedisLimiterTest, SameLimitPerClientAndKeysExpire) {
  RedisRateLimiter limiter(url(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(limiter, "10.0.0.1"), 200) << i;
  try {
    limiter.rate_limit("10.0.0.1");
    ADD_FAILURE() << "fourth request passed";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 429);
    EXPECT_EQ(e.detail, "Too many requests. Try again in about one minute.");
  }
  EXPECT_EQ(outcome(limiter, "10.0.0.2"), 200);                      // its own window
  EXPECT_EQ(redis->integer({"ZCARD", "pellora:rate:10.0.0.1"}), 3);  // the refusal is not kept
  // PTTL answers in milliseconds, and a negative number for a missing key or one without expiry,
  // which the lower bound also catches. The 5 s below 60000 leave room for a slow run.
  const auto ttl = redis->integer({"PTTL", "pellora:rate:10.0.0.1"});
  ASSERT_TRUE(ttl);
  EXPECT_GT(*ttl, 55000);
  EXPECT_LE(*ttl, 61000);
}

TEST_F(RedisLimiterTest, WindowSlidesOnRedisClock) {
  RedisRateLimiter limiter(url(), 2);
  const long long now = redis_now_us();
  ASSERT_GT(now, 0);
  // Two requests 59.5 s ago still fill the window; two 60.5 s ago have left it.
  const std::string full = "pellora:rate:full", old = "pellora:rate:old";
  for (const auto& [key, age] : {std::pair{full, 59500000LL}, std::pair{old, 60500000LL}}) {
    // The age is taken off Redis's time to make the score. Two member names are needed because a
    // sorted set holds a member once; they fill the limit of 2. The 59.5 s entries leave half a
    // second for the first check below.
    redis->integer({"ZADD", key, std::to_string(now - age), "a", std::to_string(now - age), "b"});
  }
  EXPECT_EQ(outcome(limiter, "full"), 429);
  EXPECT_EQ(outcome(limiter, "old"), 200);
  EXPECT_EQ(outcome(limiter, "old"), 200);
  EXPECT_EQ(outcome(limiter, "old"), 429);
  EXPECT_EQ(redis->integer({"ZCARD", old}), 2);  // the old ones were pruned
}

// Two limiters stand for two instances; their threads race for one client's window.
TEST_F(RedisLimiterTest, ConcurrentInstancesNeverPassMoreThanTheLimit) {
  RedisRateLimiter first(url(), 50), second(url(), 50);
  std::atomic<int> passed{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads use one limiter and even threads the other, 80 requests each. Limiters that
      // counted separately would pass 50 each, 100 in all; a shared window passes 50 of the 160
      // and refuses 110.
      RequestLimiter& limiter = t % 2 ? static_cast<RequestLimiter&>(first) : second;
      for (int i = 0; i < 10; ++i) {
        const int s = outcome(limiter, "203.0.113.7");
        (s == 200 ? passed : s == 429 ? refused : other)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 50);
  EXPECT_EQ(refused.load(), 110);
  EXPECT_EQ(other.load(), 0);
}

TEST_F(RedisLimiterTest, AwayRedisAnswers503WarnsOnceAndRecovers) {
  RedisLimiterOptions options;
  options.retry_pause = 50ms;
  RedisRateLimiter limiter(url(), 100, options);
  ScopedLogCapture log;
  // A first pass proves the connection worked, so what follows is the loss of a live Redis.
  EXPECT_EQ(outcome(limiter, "c"), 200);
  redis->stop();
  for (int i = 0; i < 5; ++i) {
    try {
      limiter.rate_limit("c");
      ADD_FAILURE() << "passed without Redis";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status, 503);
      EXPECT_EQ(e.detail, "The rate limiter is unavailable. Please retry shortly.");
    }
    std::this_thread::sleep_for(20ms);  // across retry pauses, so reconnects are tried
  }
  redis->start();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  // The limiter may still answer 503 until its retry pause is over, so only that status is
  // retried, for at most 5 s.
  while ((status = outcome(limiter, "c")) == 503 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200);
  int warnings = 0, recoveries = 0;
  for (const auto& record : log.records()) {
    if (record.find(" WARNING Rate limiter unavailable") != std::string::npos) ++warnings;
    if (record.find(" INFO Rate limiter: Redis at 127.0.0.1:") != std::string::npos) ++recoveries;
    EXPECT_EQ(record.find(PASSWORD), std::string::npos) << record;
  }
  EXPECT_EQ(warnings, 1) << log.text();
  EXPECT_EQ(recoveries, 1) << log.text();
  // A second burst warns again.
  redis->stop();
  EXPECT_EQ(outcome(limiter, "c"), 503);
  int after = 0;
  for (const auto& record : log.records()) {
    if (record.find(" WARNING Rate limiter unavailable") != std::string::npos) ++after;
  }
  EXPECT_EQ(after, 2);
}

TEST_F(RedisLimiterTest, WrongPasswordIsUnavailableAndNotLogged) {
  RedisUrl wrong = url();
  wrong.password = "not-the-password-91";
  RedisRateLimiter limiter(wrong, 5);
  ScopedLogCapture log;
  EXPECT_EQ(outcome(limiter, "c"), 503);
  // Shows that the 503 came from the refused login and not from an unreachable server.
  EXPECT_NE(log.text().find("AUTH refused"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("not-the-password-91"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace pellora::backend
