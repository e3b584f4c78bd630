// What the metrics cost where they are counted: a request's count, a stream's delta check, its
// first-delta and outcome, an upstream call's timer, from 1 to 16 threads at once (the I/O
// loops and the pool share one registry), and one whole scrape (which reads /proc).
#include <benchmark/benchmark.h>

#include "backend/metrics/metrics.h"
#include "backend/metrics/stream_metrics.h"
#include "backend/metrics/upstream_metrics.h"

namespace {

using namespace pellora::backend;

void BM_CountHttpRequest(benchmark::State& state) {
  for (auto _ : state) count_http_request("/chat/stream", 200);
}
BENCHMARK(BM_CountHttpRequest)->ThreadRange(1, 16)->UseRealTime();

// Every relayed delta after the first: a flag test.
void BM_StreamDeltaAfterTheFirst(benchmark::State& state) {
  StreamMetrics metrics;
  metrics.delta();
  for (auto _ : state) {
    metrics.delta();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StreamDeltaAfterTheFirst);

// Once per stream: the clock, the first delta (a histogram) and the outcome.
void BM_OneStreamsMetrics(benchmark::State& state) {
  for (auto _ : state) {
    StreamMetrics metrics;
    metrics.delta();
    metrics.ended(StreamOutcome::done);
  }
}
BENCHMARK(BM_OneStreamsMetrics)->ThreadRange(1, 16)->UseRealTime();

void BM_UpstreamExchangeTimer(benchmark::State& state) {
  for (auto _ : state) {
    UpstreamExchangeTimer timer(UpstreamCall::stream);
    timer.finish();
  }
}
BENCHMARK(BM_UpstreamExchangeTimer)->ThreadRange(1, 16)->UseRealTime();

void BM_Scrape(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) bytes = metrics_text({3, false}).size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
