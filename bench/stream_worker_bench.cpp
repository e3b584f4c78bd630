// Deltas per second that a StreamRequestThread delivers to the GUI thread: a local server sends
// 100,000 NDJSON delta lines as fast as the socket takes them, and the main thread's event loop
// counts the queued delta signals until the run finishes.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <string>

#include "client/core/backend_request.h"
#include "client/core/request_workers.h"
#include "tests/client_core/scripted_http_server.h"

using namespace pellora::client;
using pellora::test_support::ScriptedConnection;
using pellora::test_support::ScriptedHttpServer;

namespace {

constexpr int DELTAS = 100'000;

// Gives 100,002 lines: one start, DELTAS deltas and one done. The i % 10 keeps each word at one
// digit, so all delta lines have the same length.
std::string stream_body() {
  std::string body = R"({"type": "start", "model": "gpt-5.4-mini"})"
                     "\n";
  for (int i = 0; i < DELTAS; ++i)
    body += R"({"type": "delta", "delta": "word )" + std::to_string(i % 10) + "\"}\n";
  body +=
      R"({"type": "done", "usage": {"input_tokens": 1, "output_tokens": 1, "total_tokens": 2}, )"
      R"("credits_used": 0.01, "web_search_calls": 0, "sources": []})"
      "\n";
  return body;
}

void BM_StreamWorkerDeltas(benchmark::State& state) {
  // Static, so the body is built once for all repetitions and the server's lambda can use it
  // without a capture.
  static const std::string body = stream_body();
  ScriptedHttpServer server([](ScriptedConnection& connection) {
    connection.send_head(200, "application/x-ndjson");
    // Slices of 64 KiB are cut without regard to line ends, so a JSON line can be split across two
    // chunks and the worker has to join it. substr shortens the last slice by itself.
    for (std::size_t i = 0; i < body.size(); i += 65536) {
      if (!connection.send_chunk(std::string_view(body).substr(i, 65536))) return;
    }
    connection.end_chunks();
  });
  const QJsonObject payload{
      {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", "Hi"}}}}};
  long long delivered = 0;
  for (auto _ : state) {
    StreamRequestThread worker(QString::fromStdString(server.url("/chat/stream")), _headers({}),
                               payload);
    int count = 0;
    bool done = false;
    QEventLoop loop;
    // With loop as the context object, signals emitted on the worker's thread are queued to this
    // one, so count and done need no lock. The connections must be made before start, or early
    // deltas would be missed.
    QObject::connect(&worker, &StreamRequestThread::delta, &loop, [&](const QString&) { ++count; });
    QObject::connect(&worker, &StreamRequestThread::completed, &loop, [&] { done = true; });
    // Events queued for the same receiver keep their order, so deltas emitted before finished are
    // counted before the loop quits.
    QObject::connect(&worker, &QThread::finished, &loop, &QEventLoop::quit);
    worker.start();
    loop.exec();
    // finished is emitted shortly before the thread has really ended, and destroying a QThread
    // that still runs aborts the program.
    worker.wait();
    if (!done || count != DELTAS) {
      state.SkipWithError("the stream did not complete with every delta");
      break;
    }
    delivered += count;
  }
  // kIsRate divides the total over all iterations by the elapsed time, which UseRealTime makes
  // wall-clock time.
  state.counters["deltas_per_second"] =
      benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamWorkerDeltas)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
