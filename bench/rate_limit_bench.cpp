// What the Redis rate-limit step adds to a guarded request on loopback, against the in-memory
// limiter in the same run: the step alone (rate_limit() calls), and whole POST /chat/stream
// requests that pass the limiter and stop at the model guard (400), so nothing else differs,
// one at a time and with the server saturated by many clients at once.
// Prints medians and tails in microseconds. Needs redis-server (scripts/bootstrap installs it).
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "backend/app/server.h"
#include "backend/limits/rate_limiter.h"
#include "backend/limits/redis_rate_limiter.h"
#include "tests/backend/backend_test_env.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/service_processes.h"

namespace {

using namespace pellora::backend;
using Clock = std::chrono::steady_clock;

// Percentiles of one measurement, in microseconds. main also fills one with the differences of two
// others, so a value may be negative.
struct Figures {
  double p50, p99, p999;
};

// Sorts its own copy and picks by index, rounding down: of 5,000 samples p50 is index 2499, p99
// index 4949 and p99.9 index 4994. It needs at least one sample, since size() - 1 wraps round on
// an empty vector.
Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
  return {at(0.5), at(0.99), at(0.999)};
}

// Runs the calls one after another. The end time is read before push_back, and the space is
// reserved up front, so storing a sample adds nothing to the figures. The call gets its number, so
// it can act for a different client each time.
std::vector<double> time_calls(int n, const std::function<void(int)>& call) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    call(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

void print(const char* what, const Figures& f) {
  std::printf("%-34s p50 %8.1f us   p99 %8.1f us   p99.9 %8.1f us\n", what, f.p50, f.p99, f.p999);
}

std::string client(int i) {
  return "10.0." + std::to_string((i / 250) % 250) + "." + std::to_string(i % 250);
}

// Guarded requests from `clients` keep-alive connections at once, each sending its next request
// as soon as the last is answered, for `each` requests: the server is kept busy on every I/O
// thread. Returns every request's time.
std::vector<double> time_saturated(const Settings& settings, int clients, int each) {
  BackendServer server{settings};
  // Port 0 lets the system pick a free port, which port() then gives to the clients. A failed bind
  // returns no samples.
  if (!server.bind("127.0.0.1", 0)) return {};
  // serve() keeps its thread until stop(), which sets the order at the end: join the clients, stop
  // the server, then join this thread.
  std::thread serving([&] { server.serve(); });
  const std::string body =
      R"({"messages": [{"role": "user", "content": "Hi"}], "model": "bench-model"})";
  // One vector per client thread, sized before the threads start, so they can store their times
  // without a lock.
  std::vector<std::vector<double>> per_client(static_cast<std::size_t>(clients));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", server.port());
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      // These untimed requests open the connection and warm up the path before the figures begin.
      for (int i = 0; i < 50; ++i) cli.Post("/chat/stream", body, "application/json");
      per_client[static_cast<std::size_t>(c)] = time_calls(each, [&](int) {
        auto res = cli.Post("/chat/stream", body, "application/json");
        if (!res || res->status != 400) ++wrong;
      });
    });
  }
  for (auto& t : threads) t.join();
  server.stop();
  serving.join();
  if (wrong > 0) std::printf("  (%d requests were not answered 400)\n", wrong.load());
  std::vector<double> all;
  // All clients go into one pool, so a percentile is over every request: 64 clients with 400 each
  // give 25,600 samples.
  for (auto& times : per_client) all.insert(all.end(), times.begin(), times.end());
  return all;
}

// Guarded requests on one keep-alive connection while the worker pool is busy: every one of its
// threads holds a /clarify request that the upstream answers only after a few seconds.
std::vector<double> time_beside_busy_pool(Settings settings, int n) {
  pellora::test_support::FakeUpstream fake;
  fake.set_default(pellora::test_support::Reply::error(500, "slow").after(std::chrono::seconds(3)));
  // The fake upstream's key and URL go into this function's own copy of the settings; the caller's
  // stay as they were.
  settings.openai_api_key = fake.api_key();
  settings.openai_base_url = fake.base_url();
  ServerOptions options;
  options.blocking_threads = 16;
  BackendServer server{settings, options};
  if (!server.bind("127.0.0.1", 0)) return {};
  std::thread serving([&] { server.serve(); });
  const std::string clarify =
      R"({"original_question": "Help me choose a laptop.", "answers": [], "model": "gpt-5.4-mini"})";
  std::vector<std::thread> holders;
  // Twice as many callers as the pool has threads: 16 calls take the threads and the rest wait
  // behind them.
  for (int i = 0; i < 32; ++i) {
    holders.emplace_back([&] {
      httplib::Client cli("127.0.0.1", server.port());
      cli.set_read_timeout(std::chrono::seconds(30));
      cli.Post("/clarify", clarify, "application/json");
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the pool is taken
  httplib::Client cli("127.0.0.1", server.port());
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  const std::string body =
      R"({"messages": [{"role": "user", "content": "Hi"}], "model": "bench-model"})";
  int wrong = 0;
  // Measuring runs from about 0.3 s to 2.3 s after the holders start, so it ends before the first
  // 3 s replies are due.
  const auto until = Clock::now() + std::chrono::seconds(2);
  std::vector<double> us;
  // Stops at n requests or at the deadline, whichever comes first, so the number of samples is a
  // result too and main prints it.
  for (int i = 0; i < n && Clock::now() < until; ++i) {
    const auto t0 = Clock::now();
    auto res = cli.Post("/chat/stream", body, "application/json");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!res || res->status != 400) ++wrong;
  }
  for (auto& t : holders) t.join();
  server.stop();
  serving.join();
  if (wrong > 0) std::printf("  (%d requests were not answered 400)\n", wrong);
  return us;
}

// Guarded requests on one keep-alive connection; each passes the limiter and gets 400.
std::vector<double> time_requests(const Settings& settings, int n) {
  // A lone client, unlike time_saturated: each request goes out only after the last was answered,
  // so the times hold no queueing behind other clients.
  BackendServer server{settings};
  if (!server.bind("127.0.0.1", 0)) return {};
  std::thread serving([&] { server.serve(); });
  httplib::Client cli("127.0.0.1", server.port());
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);  // the request goes out in two writes: no Nagle wait
  const std::string body =
      R"({"messages": [{"role": "user", "content": "Hi"}], "model": "bench-model"})";
  for (int i = 0; i < 500; ++i) cli.Post("/chat/stream", body, "application/json");
  int wrong = 0;
  auto us = time_calls(n, [&](int) {
    auto res = cli.Post("/chat/stream", body, "application/json");
    if (!res || res->status != 400) ++wrong;
  });
  server.stop();
  serving.join();
  if (wrong > 0) std::printf("  (%d requests were not answered 400)\n", wrong);
  return us;
}

}  // namespace

int main() {
  // Line buffering shows each line as soon as it is complete, even when the output goes to a file
  // or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!pellora::test_support::RedisProcess::available()) {
    std::printf("rate_limit_bench: redis-server is not installed; nothing measured\n");
    return 0;
  }
  pellora::backend::testing::TempDir dir;
  // Declared after dir, so it is destroyed first, while the directory it was given still exists.
  pellora::test_support::RedisProcess redis(dir.path(), "bench-pw");
  const RedisUrl url = *RedisUrl::parse(redis.url());
  constexpr int CALLS = 20000;
  // Enough even if all loopback requests of a limiter count for one caller: 5,500 alone, 64 x 450
  // = 28,800 saturated and up to 5,000 beside the busy pool make 39,300.
  constexpr int LIMIT = 1000000;  // never refuses: every call records

  RateLimiter memory(LIMIT);
  RedisRateLimiter shared(url, LIMIT);
  // Untimed calls first, so connection set-up and first-use costs stay out of the figures.
  for (int i = 0; i < 1000; ++i) {
    memory.rate_limit(client(i));
    shared.rate_limit(client(i));
  }
  std::printf("rate-limit step, %d calls each, 62500 clients in turn, one thread:\n", CALLS);
  const Figures step_memory =
      figures(time_calls(CALLS, [&](int i) { memory.rate_limit(client(i)); }));
  const Figures step_redis =
      figures(time_calls(CALLS, [&](int i) { shared.rate_limit(client(i)); }));
  print("  in memory", step_memory);
  print("  Redis (one script per call)", step_redis);
  // This is the difference of two percentiles, not a percentile of differences: calls of the two
  // runs are not paired.
  print("  added by Redis", {step_redis.p50 - step_memory.p50, step_redis.p99 - step_memory.p99,
                             step_redis.p999 - step_memory.p999});

  constexpr int REQUESTS = 5000;
  Settings in_memory;
  in_memory.max_requests_per_minute = LIMIT;
  // A copy that differs in redis_url alone, so the limiter is the one setting that changes between
  // the two runs.
  Settings with_redis = in_memory;
  with_redis.redis_url = url;
  std::printf("\nPOST /chat/stream refused at the model guard, %d requests each, keep-alive:\n",
              REQUESTS);
  const Figures whole_memory = figures(time_requests(in_memory, REQUESTS));
  const Figures whole_redis = figures(time_requests(with_redis, REQUESTS));
  print("  in-memory limiter", whole_memory);
  print("  Redis limiter", whole_redis);
  print("  added by Redis", {whole_redis.p50 - whole_memory.p50, whole_redis.p99 - whole_memory.p99,
                             whole_redis.p999 - whole_memory.p999});

  constexpr int CLIENTS = 64;
  constexpr int EACH = 400;
  std::printf("\nthe same, saturated: %d keep-alive clients at once, %d requests each:\n", CLIENTS,
              EACH);
  const Figures busy_memory = figures(time_saturated(in_memory, CLIENTS, EACH));
  const Figures busy_redis = figures(time_saturated(with_redis, CLIENTS, EACH));
  print("  in-memory limiter", busy_memory);
  print("  Redis limiter", busy_redis);
  print("  added by Redis", {busy_redis.p50 - busy_memory.p50, busy_redis.p99 - busy_memory.p99,
                             busy_redis.p999 - busy_memory.p999});

  std::printf("\nthe same, one client, while 16 worker threads are held by slow /clarify calls:\n");
  const std::vector<double> pool_memory_us = time_beside_busy_pool(in_memory, REQUESTS);
  const std::vector<double> pool_redis_us = time_beside_busy_pool(with_redis, REQUESTS);
  // figures() needs samples, so a failed bind ends the program here.
  if (pool_memory_us.empty() || pool_redis_us.empty()) return 1;
  const Figures pool_memory = figures(pool_memory_us);
  const Figures pool_redis = figures(pool_redis_us);
  std::printf("  (%zu and %zu requests within 2 s)\n", pool_memory_us.size(), pool_redis_us.size());
  print("  in-memory limiter", pool_memory);
  print("  Redis limiter", pool_redis);
  print("  added by Redis", {pool_redis.p50 - pool_memory.p50, pool_redis.p99 - pool_memory.p99,
                             pool_redis.p999 - pool_memory.p999});
  return 0;
}
