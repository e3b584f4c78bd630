// Upstream side of the answer stream: 256 streams at once through OpenAIClient from the fake
// upstream (50 deltas, 20 ms apart: about 1 s each when nothing queues), and the cost of
// checking one duvizirer step.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "backend/interviewer/duvizirer.h"
#include "backend/upstream/openai_client.h"
#include "tests/support/fake_upstream.h"

namespace {

using namespace std::chrono_literals;
using namespace pellora;

// One iteration starts a thread per stream, all sharing one client, and ends when the last stream
// has ended. Any queueing inside the client therefore shows up as time beyond the 50 x 20 ms = 1 s
// that a stream needs by itself.
void ConcurrentStreams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  test_support::FakeUpstream fake("sk-bench", 1024);
  fake.set_default(test_support::Reply::stream(
      {.deltas = std::vector<std::string>(50, "word "), .pause = 20ms}));
  backend::OpenAIClientOptions options;
  options.api_key = fake.api_key();
  options.base_url = fake.base_url();
  const backend::OpenAIClient client(options);
  const nlohmann::json body = {{"model", "gpt-5.4-mini"}, {"input", "Hi"}};
  for (auto _ : state) {
    // Callbacks of different streams may run at the same time, so the count is atomic. 256 streams
    // must give 256 x 50 = 12,800 deltas, or the run is marked as failed.
    std::atomic<int> deltas = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i) {
      threads.emplace_back([&] {
        client.stream_response(body, [&](const nlohmann::json& event) {
          if (event["type"] == "response.output_text.delta") ++deltas;
          return true;
        });
      });
    }
    for (auto& t : threads) t.join();
    if (deltas != streams * 50) state.SkipWithError("deltas lost");
  }
  state.counters["streams"] = streams;
}
// Wall time is what counts: the benchmark thread mostly sleeps in join, so its own CPU time would
// say little.
BENCHMARK(ConcurrentStreams)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void NormalizeStep(benchmark::State& state) {
  const std::string output =
      R"(```json
{"status": "question", "topic": "power_source", "question_type": "categorical", )"
      R"("question": "Which power source do you prefer for the garden?", "options": [{"label": "A", )"
      R"("text": "Gas"}, {"label": "B", "text": "Battery"}, {"label": "C", "text": "Either"}], )"
      R"("allows_custom": true, "reason": "It changes cost.", "final_prompt": "", "summary": ""}
```)";
  // The text is built once, outside the loop; an iteration covers both parsing the fenced text and
  // normalising the result.
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        backend::normalize_duvizirer_result(backend::parse_json_object(output)));
  }
}
BENCHMARK(NormalizeStep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
