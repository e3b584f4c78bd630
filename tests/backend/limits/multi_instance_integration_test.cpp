// Several real pellora-backend processes behind a real HAProxy, sharing their rate-limit
// windows in a real redis-server, with the fake upstream behind them. Skipped when redis-server
// or haproxy is not installed (scripts/bootstrap installs both).
//
// Addresses: HAProxy connects to the instances from 127.0.0.2, the one trusted proxy; callers
// connect from other loopback addresses, so each address is a caller of its own and a caller
// talking to an instance directly is never trusted.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "backend/app/server.h"
#include "backend/limits/redis_rate_limiter.h"
#include "tests/backend/backend_test_env.h"
#include "tests/backend/http/raw_client.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/loopback_http.h"
#include "tests/support/ports.h"
#include "tests/support/prometheus_process.h"
#include "tests/support/service_processes.h"
#include "tests/support/wait_until.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::HaproxyProcess;
using test_support::http_exchange;
using test_support::HttpReply;
using test_support::LoopbackHttp;
using test_support::RedisProcess;
using test_support::Reply;

constexpr const char* PROXY_SOURCE = "127.0.0.2";
constexpr const char* REDIS_PASSWORD = "cluster-pw-5d1e";
constexpr const char* CHAT = R"({"messages": [{"role": "user", "content": "Hi"}]})";
constexpr const char* DONE = R"("type": "done")";

using test_support::wait_until;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// `n` exchanges at once, each from the source `source(i)`.
std::vector<HttpReply> at_once(int n, const std::function<HttpReply(int)>& call) {
  std::vector<std::future<HttpReply>> futures;
  for (int i = 0; i < n; ++i) futures.push_back(std::async(std::launch::async, call, i));
  std::vector<HttpReply> out;
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

struct Tally {
  int passed = 0, limited = 0, other = 0;
};
Tally tally(const std::vector<HttpReply>& replies) {
  Tally t;
  for (const auto& r : replies) {
    if (r.status == 200 && r.complete && r.body.find(DONE) != std::string::npos) {
      ++t.passed;
    } else if (r.status == 429 &&
               r.body.find("Too many requests. Try again in about one minute.") !=
                   std::string::npos) {
      ++t.limited;
    } else {
      ++t.other;
    }
  }
  return t;
}

class MultiInstance : public ::testing::Test {
 protected:
  struct Instance {
    int port = 0;
    std::unique_ptr<ChildProcess> process;
    std::string log() const { return process->log(); }
  };

  void SetUp() override {
    if (!RedisProcess::available()) {
      GTEST_SKIP() << "redis-server is not installed (scripts/bootstrap installs it)";
    }
    if (!HaproxyProcess::available()) {
      GTEST_SKIP() << "haproxy is not installed (scripts/bootstrap installs it)";
    }
    dir.write("empty.env", "");
    fake.set_default(Reply::stream({.deltas = {"Hel", "lo"}}));
  }

  void start_redis() { redis = std::make_unique<RedisProcess>(dir.path(), REDIS_PASSWORD); }

  void start_cluster(int drain_seconds = 2) {
    start_redis();
    std::vector<int> ports;
    for (int i = 0; i < 3; ++i) {
      instances.push_back(start_instance(i, drain_seconds, true));
      ports.push_back(instances.back().port);
    }
    haproxy = std::make_unique<HaproxyProcess>(dir.path(), ports, PROXY_SOURCE);
  }

  Instance start_instance(int index, int drain_seconds, bool shared_windows) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      Instance instance;
      instance.port = test_support::free_port();
      std::map<std::string, std::optional<std::string>> env = {
          {"PELLORA_ENV_FILE", (dir.path() / "empty.env").string()},
          {"OPENAI_API_KEY", fake.api_key()},
          {"OPENAI_BASE_URL", fake.base_url()},
          {"OPENAI_MODEL", std::nullopt},
          {"PELLORA_BACKEND_TOKEN", std::nullopt},
          {"PELLORA_RATE_LIMIT_PER_MINUTE", "50"},
          {"PELLORA_TRUSTED_PROXIES", PROXY_SOURCE},
          {"PELLORA_DRAIN_SECONDS", std::to_string(drain_seconds)},
          {"PELLORA_REDIS_URL",
           shared_windows ? std::optional<std::string>(redis->url()) : std::nullopt},
      };
      instance.process =
          std::make_unique<ChildProcess>(std::vector<std::string>{PELLORA_BACKEND_PROGRAM, "--port",
                                                                  std::to_string(instance.port)},
                                         env,
                                         dir.path() / ("backend-" + std::to_string(index) + "-" +
                                                       std::to_string(attempt) + ".log"));
      // Another test's backend may have taken the port first and would answer /health: this
      // one is up when its own log says it listens there.
      const std::string listening =
          "running on http://127.0.0.1:" + std::to_string(instance.port) + " ";
      const auto healthy = [&] {
        return instance.process->log().find(listening) != std::string::npos &&
               health(instance.port).status == 200;
      };
      if (wait_until([&] { return healthy() || !instance.process->running(); }, 20s) && healthy()) {
        return instance;
      }
    }
    throw std::runtime_error("pellora-backend did not start");
  }

  static HttpReply health(int port) { return http_exchange("127.0.0.1", port, "GET", "/health"); }
  static HttpReply chat(const std::string& source, int port,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    return http_exchange(source, port, "POST", "/chat/stream", CHAT, headers);
  }
  HttpReply via_balancer(const std::string& source = "127.0.0.1") const {
    return chat(source, haproxy->port());
  }
  long long window_size(const std::string& caller) const {
    return redis->integer({"ZCARD", "pellora:rate:" + caller}).value_or(-1);
  }
  std::size_t streams_served(const Instance& instance) const {
    return count(instance.log(), "\"POST /chat/stream HTTP/1.1\" 200");
  }

  testing::TempDir dir;
  test_support::FakeUpstream fake;
  std::unique_ptr<RedisProcess> redis;
  std::vector<Instance> instances;
  std::unique_ptr<HaproxyProcess> haproxy;
};

TEST_F(MultiInstance, OneLimitAcrossInstancesAndAWindowPerCaller) {
  start_cluster();
  // 64 callers at once from one address, through the balancer: exactly the limit passes.
  const Tally burst = tally(at_once(64, [&](int) { return via_balancer(); }));
  EXPECT_EQ(burst.passed, 50);
  EXPECT_EQ(burst.limited, 14);
  EXPECT_EQ(burst.other, 0);
  EXPECT_EQ(window_size("127.0.0.1"), 50);
  // ... and every instance took part (an access line is written just after the answer).
  std::size_t served = 0;
  wait_until(
      [&] {
        served = 0;
        for (const auto& i : instances) served += streams_served(i);
        return served == 50;
      },
      5s);
  EXPECT_EQ(served, 50u);
  for (const auto& i : instances) EXPECT_GE(streams_served(i), 1u) << i.log();

  // Callers that HAProxy names in X-Forwarded-For each have a window of their own.
  const auto replies =
      at_once(102, [&](int i) { return via_balancer(i % 2 ? "127.0.0.11" : "127.0.0.12"); });
  std::vector<HttpReply> first, second;
  for (std::size_t i = 0; i < replies.size(); ++i) (i % 2 ? first : second).push_back(replies[i]);
  for (const auto& caller : {first, second}) {
    const Tally t = tally(caller);
    EXPECT_EQ(t.passed, 50);
    EXPECT_EQ(t.limited, 1);
    EXPECT_EQ(t.other, 0);
  }
  EXPECT_EQ(window_size("127.0.0.11"), 50);

  // A header of the caller's own cannot move it to a fresh window: not through the balancer
  // (HAProxy adds the real address on the right) and not talking to an instance directly.
  const std::vector<std::pair<std::string, std::string>> spoof = {
      {"X-Forwarded-For", "198.51.100.9"}};
  EXPECT_EQ(chat("127.0.0.1", haproxy->port(), spoof).status, 429);
  EXPECT_EQ(chat("127.0.0.1", instances[0].port, spoof).status, 429);
  EXPECT_EQ(chat("127.0.0.13", instances[1].port, spoof).status, 200);
  EXPECT_EQ(window_size("127.0.0.13"), 1);
  EXPECT_EQ(redis->integer({"EXISTS", "pellora:rate:198.51.100.9"}), 0);

  // The access lines name the caller the balancer reported beside the balancer's own address; a
  // header from anyone else never shows as a caller.
  std::string logs;
  for (const auto& i : instances) logs += i.log();
  EXPECT_NE(logs.find("127.0.0.11 via 127.0.0.2:"), std::string::npos) << logs;
  EXPECT_NE(logs.find(" INFO 127.0.0.13:"), std::string::npos);
  EXPECT_EQ(logs.find("198.51.100.9"), std::string::npos);
}

TEST_F(MultiInstance, KilledInstanceLeavesTheOthersServingWithinTheLimit) {
  start_cluster();
  fake.set_default(Reply::stream({.deltas = {"a", "b", "c", "d", "e", "f"}, .pause = 30ms}));
  auto first = std::async(std::launch::async,
                          [&] { return at_once(24, [&](int) { return via_balancer(); }); });
  ASSERT_TRUE(fake.wait_for_requests(24));  // every stream of the first wave is counted
  instances[1].process->signal(SIGKILL);
  first.get();  // the streams that were on it break off; the rest finish
  EXPECT_EQ(window_size("127.0.0.1"), 24);

  const Tally second = tally(at_once(40, [&](int) { return via_balancer(); }));
  EXPECT_EQ(second.passed, 26);
  EXPECT_EQ(second.limited, 14);
  EXPECT_EQ(second.other, 0);
  EXPECT_EQ(window_size("127.0.0.1"), 50);
  EXPECT_TRUE(haproxy->wait_for_state("b1", "DOWN", 5s));
  EXPECT_TRUE(instances[0].process->running());
  EXPECT_TRUE(instances[2].process->running());
}

TEST_F(MultiInstance, RedisAwayMeans503UntilItIsBack) {
  start_cluster();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tally({via_balancer()}).passed, 1);
  redis->stop();
  for (int i = 0; i < 9; ++i) {  // three per instance, round robin
    const HttpReply r = via_balancer();
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.body.find(REDIS_UNAVAILABLE_DETAIL), std::string::npos) << r.body;
  }
  EXPECT_EQ(http_exchange("127.0.0.1", haproxy->port(), "GET", "/health").status, 200);
  EXPECT_EQ(http_exchange("127.0.0.1", haproxy->port(), "GET", "/models").status, 200);

  redis->start();
  int in_a_row = 0;
  wait_until(
      [&] {
        in_a_row = via_balancer().status == 200 ? in_a_row + 1 : 0;
        return in_a_row == 3;
      },
      10s);
  EXPECT_EQ(in_a_row, 3);
  for (auto& i : instances) {
    EXPECT_TRUE(i.process->running());
    const std::string log = i.log();
    EXPECT_EQ(count(log, "WARNING Rate limiter unavailable"), 1u) << log;
    EXPECT_EQ(log.find(REDIS_PASSWORD), std::string::npos) << log;
  }
}

TEST_F(MultiInstance, DrainingInstanceFinishesItsStreamsAndGetsNothingNew) {
  start_cluster(10);
  for (int i = 0; i < 2; ++i) {
    fake.push(Reply::stream({.deltas = {"one", "two"}, .hold_after_deltas = 1}));
  }
  std::vector<std::unique_ptr<LoopbackHttp>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<LoopbackHttp>("127.0.0.1", instances[0].port));
    open.back()->send("POST", "/chat/stream", CHAT);
    ASSERT_TRUE(open.back()->read_until("\"one\"", 10s)) << open.back()->received();
  }
  instances[0].process->signal(SIGTERM);
  HttpReply h;
  EXPECT_TRUE(wait_until(
      [&] {
        h = health(instances[0].port);
        return h.status == 503;
      },
      5s));
  EXPECT_EQ(h.body, R"({"status": "draining"})");
  EXPECT_TRUE(haproxy->wait_for_state("b0", "DOWN", 5s));
  const HttpReply refused = chat("127.0.0.1", instances[0].port);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find(DRAINING_DETAIL), std::string::npos) << refused.body;

  const Tally meanwhile = tally(at_once(9, [&](int) { return via_balancer(); }));
  EXPECT_EQ(meanwhile.passed, 9);

  fake.release_stalls();
  for (auto& stream : open) {
    const HttpReply r = stream->finish(10s);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_NE(r.body.find(DONE), std::string::npos) << r.body;
  }
  EXPECT_EQ(instances[0].process->wait(10s), 0);
}

// Draining needs neither Redis nor a balancer; these run whenever the fixture does.
TEST_F(MultiInstance, DrainTimeRunsOutWithTheErrorLineAndASecondSignalEndsAtOnce) {
  fake.push(Reply::stream({.deltas = {"one", "two"}, .hold_after_deltas = 1}));
  Instance patient = start_instance(0, 1, false);
  LoopbackHttp stream("127.0.0.1", patient.port);
  stream.send("POST", "/chat/stream", CHAT);
  ASSERT_TRUE(stream.read_until("\"one\"", 10s)) << stream.received();
  patient.process->signal(SIGTERM);
  const HttpReply ended = stream.finish(10s);
  EXPECT_TRUE(ended.complete);
  EXPECT_NE(
      ended.body.find(R"({"type": "error", "message": "AI request failed (ServerShutdown)."})"),
      std::string::npos)
      << ended.body;
  EXPECT_EQ(patient.process->wait(10s), 0);

  fake.push(Reply::stream({.deltas = {"one", "two"}, .hold_after_deltas = 1}));
  Instance hurried = start_instance(1, 60, false);
  LoopbackHttp held("127.0.0.1", hurried.port);
  held.send("POST", "/chat/stream", CHAT);
  ASSERT_TRUE(held.read_until("\"one\"", 10s)) << held.received();
  hurried.process->signal(SIGTERM);
  ASSERT_TRUE(wait_until([&] { return health(hurried.port).status == 503; }, 5s));
  const auto second_signal = std::chrono::steady_clock::now();
  hurried.process->signal(SIGTERM);
  EXPECT_EQ(hurried.process->wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - second_signal, 5s);
  EXPECT_EQ(held.finish(5s).body.find(DONE), std::string::npos);
  fake.release_stalls();
}

// Keep-alive clients alternating two routes with answers told apart, beside new connections,
// through HAProxy (which reuses its connections to the instances): every answer is the one
// asked for.
TEST_F(MultiInstance, EveryAnswerReachesTheClientThatAskedForIt) {
  start_cluster();
  constexpr int KEEP_ALIVE_CLIENTS = 8;
  constexpr int NEW_CONNECTION_CLIENTS = 2;
  std::atomic<int> answers{0};
  std::atomic<int> wrong{0};
  const auto end = std::chrono::steady_clock::now() + 3s;
  const auto ask = [&](testing::RawClient& client, bool models, bool close) {
    const std::string path = models ? "/models" : "/health";
    client.clear();
    if (!client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n" +
                     (close ? "Connection: close\r\n" : "") + "\r\n")) {
      return false;
    }
    // /models' body ends with its list, /health's with token_required.
    const std::string& end_of_body = models ? "}]}" : "\"token_required\": false}";
    if (!client.read_until(end_of_body, 5s)) return false;
    const std::string& got = client.received();
    const bool right =
        got.find(models ? "\"models\": [" : "\"status\": \"ok\"") != std::string::npos &&
        got.find(models ? "\"status\": \"ok\"" : "\"models\": [") == std::string::npos &&
        client.status() == 200;
    if (!right) ++wrong;
    ++answers;
    return true;
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < KEEP_ALIVE_CLIENTS; ++c) {
    threads.emplace_back([&, c] {
      auto client = std::make_unique<testing::RawClient>(haproxy->port());
      for (int i = c; std::chrono::steady_clock::now() < end; ++i) {
        // A connection the balancer ends is opened again; only wrong answers count.
        if (!ask(*client, i % 2 == 0, false)) {
          client = std::make_unique<testing::RawClient>(haproxy->port());
        }
      }
    });
  }
  for (int c = 0; c < NEW_CONNECTION_CLIENTS; ++c) {
    threads.emplace_back([&, c] {
      for (int i = c; std::chrono::steady_clock::now() < end; ++i) {
        testing::RawClient client(haproxy->port());
        ask(client, i % 2 == 1, true);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(answers.load(), 1000);
  EXPECT_EQ(wrong.load(), 0);
}

// A real Prometheus server scrapes all three instances behind the balancer: each is up, and the
// streams each one counted are the ones it served, together exactly the ones sent.
TEST_F(MultiInstance, PrometheusScrapesEveryInstanceAndCountsWhatWasSent) {
  using test_support::PrometheusProcess;
  if (!PrometheusProcess::available()) {
    GTEST_SKIP() << "prometheus is not installed (scripts/bootstrap installs it)";
  }
  start_cluster();
  std::vector<std::string> targets;
  for (const auto& i : instances) targets.push_back("127.0.0.1:" + std::to_string(i.port));
  PrometheusProcess prometheus(dir.path(), "pellora", targets);

  const auto per_instance = [&](const std::string& promql) {
    std::map<std::string, double> out;
    if (const auto samples = prometheus.query(promql)) {
      for (const auto& s : *samples) out[s.instance] = s.value;
    }
    return out;
  };
  std::map<std::string, double> up;
  EXPECT_TRUE(wait_until(
      [&] {
        up = per_instance(R"(up{job="pellora"})");
        return up.size() == 3 && up[targets[0]] == 1 && up[targets[1]] == 1 && up[targets[2]] == 1;
      },
      20s))
      << prometheus.log();
  for (const auto& target : targets) EXPECT_EQ(up[target], 1) << target;

  const std::string done = R"(pellora_chat_streams_total{job="pellora",outcome="done"})";
  std::map<std::string, double> before;
  ASSERT_TRUE(wait_until(
      [&] {
        before = per_instance(done);
        return before.size() == 3;
      },
      10s));
  constexpr int SENT = 7;
  EXPECT_EQ(tally(at_once(SENT, [&](int) { return via_balancer(); })).passed, SENT);

  const std::string total = "sum(" + done + ")";
  double counted = -1;
  const double expected = before[targets[0]] + before[targets[1]] + before[targets[2]] + SENT;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto sum = per_instance(total);
        counted = sum.empty() ? -1 : sum.begin()->second;
        return counted == expected;
      },
      10s));
  EXPECT_EQ(counted, expected);
  // Each instance's own count is what its access log says it served.
  const auto after = per_instance(done);
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const auto it = after.find(targets[i]);
    ASSERT_NE(it, after.end()) << targets[i];
    EXPECT_EQ(it->second - before[targets[i]], static_cast<double>(streams_served(instances[i])))
        << targets[i];
  }
}

}  // namespace
}  // namespace pellora::backend
