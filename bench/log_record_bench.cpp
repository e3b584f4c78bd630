// What request ids and the log formats cost: making an id, one record in each format inside a
// request's context, and whole GET /health exchanges on a keep-alive loopback connection with
// the access log on, in each format (records captured in memory, so the terminal is not timed).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <thread>

#include "backend/app/server.h"
#include "backend/base/log.h"
#include "backend/base/request_id.h"

namespace {

using namespace pellora::backend;

void BM_MakeRequestId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(make_request_id());
}
BENCHMARK(BM_MakeRequestId);

void BM_AccessRecord(benchmark::State& state) {
  const LogFormat format = state.range(0) ? LogFormat::Json : LogFormat::Text;
  set_log_format(format);
  add_log_secret("sk-bench-secret-0000000000");
  ScopedLogContext context(LogContext{make_request_id(), "/chat/stream", "203.0.113.9", 200, 1.25});
  const std::string message = "203.0.113.9:51234 - \"POST /chat/stream HTTP/1.1\" 200 OK";
  for (auto _ : state) benchmark::DoNotOptimize(format_log_record(LogLevel::Info, message, {}));
  set_log_format(LogFormat::Text);
  state.SetLabel(format == LogFormat::Json ? "json" : "text");
}
BENCHMARK(BM_AccessRecord)->Arg(0)->Arg(1);

void BM_HealthExchange(benchmark::State& state) {
  const LogFormat format = state.range(0) ? LogFormat::Json : LogFormat::Text;
  set_log_format(format);
  ServerOptions options;
  options.access_log = true;
  options.io_threads = 1;
  BackendServer server(Settings{}, options);
  if (!server.bind("127.0.0.1", 0)) {
    state.SkipWithError("cannot bind");
    return;
  }
  std::thread serving([&] { server.serve(); });
  {
    ScopedLogCapture capture;  // the records are made and kept, not printed
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    const httplib::Headers headers = {{"X-Request-Id", "bench-request-0001"}};
    for (auto _ : state) {
      auto result = client.Get("/health", headers);
      if (!result || result->status != 200) {
        state.SkipWithError("health failed");
        break;
      }
    }
  }
  server.stop();
  serving.join();
  set_log_format(LogFormat::Text);
  state.SetLabel(format == LogFormat::Json ? "json" : "text");
}
BENCHMARK(BM_HealthExchange)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
