// GET /health latency while 256 requests are held open inside handlers on the same server:
// the worker pool must grow so the health check never queues behind them.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/app/server.h"

namespace {

using pellora::backend::BackendServer;
using pellora::backend::Settings;

// Parks HELD requests on one server, then times health checks against it. The hold route's handler
// stores its reply and returns without answering, so the client threads block until the bench
// answers them. The handler and the bench share the stored replies and their count under one
// mutex. Once timing ends, the replies must go out before the clients are awaited, and the serving
// thread is joined last.
constexpr int HELD = 256;

void BM_HealthWhile256Held(benchmark::State& state) {
  BackendServer server{Settings{}};
  if (!server.bind("127.0.0.1", 0)) {
    state.SkipWithError("bind failed");
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  std::vector<pellora::backend::Reply> replies;
  server.add_route("GET", "/bench/hold",
                   [&](const pellora::backend::HttpRequest&, pellora::backend::Reply reply) {
                     std::lock_guard<std::mutex> lk(m);
                     replies.push_back(std::move(reply));
                     ++inside;
                     cv.notify_all();
                   });
  std::thread serving([&] { server.serve(); });
  std::vector<std::future<void>> held;
  for (int i = 0; i < HELD; ++i) {
    // Each client blocks in its own thread; a deferred launch would send nothing until get(), and
    // the wait below would never end.
    held.push_back(std::async(std::launch::async, [&] {
      httplib::Client c("127.0.0.1", server.port());
      c.set_read_timeout(120);
      (void)c.Get("/bench/hold");
    }));
  }
  {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return inside == HELD; });
  }
  httplib::Client cli("127.0.0.1", server.port());
  // Each check opens a new connection, so the measured time includes connecting.
  cli.set_keep_alive(false);
  for (auto _ : state) {
    auto res = cli.Get("/health");
    if (!res || res->status != 200) state.SkipWithError("health failed");
  }
  state.counters["held"] = inside;
  {
    std::lock_guard<std::mutex> lk(m);
    for (auto& reply : replies)
      reply(pellora::backend::HttpResponse{200, "application/json", {}, "{}"});
  }
  cv.notify_all();
  for (auto& f : held) f.get();
  server.stop();
  serving.join();
}
BENCHMARK(BM_HealthWhile256Held)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
