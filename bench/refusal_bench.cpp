// What refusals cost a server on loopback: the 422 of large refused bodies (time and answer
// size), memory under heads that declare huge bodies, /health latency while refused bodies keep
// the server busy, and the memory of rate-limit windows after their callers have gone.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend/app/server.h"
#include "backend/limits/rate_limiter.h"
#include "tests/backend/backend_test_env.h"
#include "tests/backend/http/raw_client.h"

namespace {

using namespace pellora::backend;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

long rss_kb(const char* field = "VmRSS:") {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

std::string keys(int n) {
  json body = json::object();
  for (int i = 0; i < n; ++i) body["k" + std::to_string(i)] = i;
  return body.dump();
}

// About `bytes` of arrays and objects that a refusal used to echo several times.
std::string amplifier(std::size_t bytes) {
  json body = {{"messages", json::array()}};
  json item = json::array();
  for (int i = 0; i < 100; ++i) item.push_back({{"a", std::string(80, 'x')}, {"b", i}});
  const std::size_t item_bytes = item.dump().size();
  for (std::size_t i = 0; i * item_bytes < bytes && i < 200; ++i) {
    body["messages"].push_back({{"role", item}, {"content", item}});
  }
  for (std::size_t i = 0; body.dump().size() < bytes; ++i) body["x" + std::to_string(i)] = item;
  return body.dump();
}

// The median of several tries: one alone is noise on a busy machine.
void time_refusal(httplib::Client& cli, const char* what, const std::string& body) {
  std::vector<double> ms;
  int status = 0;
  std::size_t answer = 0;
  for (int i = 0; i < 7; ++i) {
    const auto t0 = Clock::now();
    auto res = cli.Post("/chat/stream", body, "application/json");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    status = res ? res->status : 0;
    answer = res ? res->body.size() : 0;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-40s body %9zu B   status %d   median %6.1f ms (of 7, max %6.1f)   answer %6zu B\n",
              what, body.size(), status, ms[ms.size() / 2], ms.back(), answer);
}

// About 1 MiB of one list whose entries are refused one by one (every problem is counted).
std::string refused_entries(std::size_t bytes) {
  json answers = json::array();
  std::string body;
  for (int i = 0; body.size() < bytes; ++i) {
    for (int j = 0; j < 1000; ++j) answers.push_back({{"question", ""}, {"answer", i}});
    body = json{{"messages", answers}, {"original_question", ""}}.dump();
  }
  return body;
}

}  // namespace

int main() {
  Settings settings;
  pellora::backend::testing::RunningServer server(settings);
  httplib::Client cli("127.0.0.1", server.port());
  cli.set_read_timeout(120);
  // Without it the body waits behind the head for a delayed acknowledgement (40 ms).
  cli.set_tcp_nodelay(true);
  time_refusal(cli, "422, 40,000 keys", keys(40000));
  time_refusal(cli, "422, 80,000 keys", keys(80000));
  time_refusal(cli, "422, 1 MiB of arrays and objects", amplifier(1u << 20));
  time_refusal(cli, "422, 1 MiB list of refused entries", refused_entries(1u << 20));
  time_refusal(cli, "422, 9 MB of arrays and objects", amplifier(9u << 20));

  // Heads that declare 1 GiB (and 30 GB), one byte sent each: refused from the length.
  const long before = rss_kb();
  for (int i = 0; i < 20; ++i) {
    pellora::backend::testing::RawClient raw(server.port());
    raw.send("POST /chat/stream HTTP/1.1\r\nHost: x\r\nContent-Length: " +
             std::string(i % 2 ? "1073741824" : "30000000000") + "\r\n\r\nx");
    raw.read_to_close(5s);
  }
  std::printf("%-40s RSS %ld kB -> %ld kB\n", "20 heads declaring 1 GiB / 30 GB", before, rss_kb());

  // /health beside 8 clients sending 80,000-key bodies as fast as they are refused.
  const std::string heavy = keys(80000);
  std::atomic<bool> stop{false};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 8; ++i) {
    attackers.emplace_back([&] {
      httplib::Client a("127.0.0.1", server.port());
      a.set_keep_alive(true);
      while (!stop) a.Post("/chat/stream", heavy, "application/json");
    });
  }
  httplib::Client probe("127.0.0.1", server.port());
  probe.set_keep_alive(true);
  std::vector<double> us;
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    probe.Get("/health");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  for (auto& t : attackers) t.join();
  std::sort(us.begin(), us.end());
  std::printf("%-40s p50 %8.1f us   p99 %8.1f us   (%zu probes)\n",
              "/health beside 8 refused-body floods", us[us.size() / 2],
              us[static_cast<std::size_t>(0.99 * static_cast<double>(us.size() - 1))], us.size());

  // 200,000 callers once each, then one caller a minute later.
  pellora::backend::testing::ManualClock clock;
  const long windows_before = rss_kb();
  {
    RateLimiter limiter(60, clock.fn());
    for (int i = 0; i < 200000; ++i) limiter.rate_limit("10." + std::to_string(i));
    const long full = rss_kb();
    clock.advance(61);
    limiter.rate_limit("late");
    std::printf("%-40s RSS +%ld kB with 200,000 windows; %zu window(s) kept a minute later\n",
                "rate-limit windows", full - windows_before, limiter.windows());
  }
  return 0;
}
