// Chat stream relay under load: 256 concurrent /chat/stream answers through one backend, each
// relaying 50 upstream deltas sent 20 ms apart. Every delta carries the monotonic time at which
// the upstream handed it to its socket; the client measures when its NDJSON line arrived.
// Also: GET /health latency during that load, the process's peak resident memory, and the
// single-stream relay rate against an upstream that sends as fast as it can.
//
// Upstream, backend and clients share this process (and its clock), so the resident memory
// figure is an upper bound for the backend alone.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend/app/server.h"
#include "backend/base/settings.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kKey = "sk-bench-upstream-key";

// Readings count from the steady clock's own epoch, so a value means something only when
// subtracted from another one taken here.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Takes its own copy, so sorting leaves the caller's order alone. The index is cut to a whole
// number: for 100 values, p 99 gives 0.99 * 99 = 98.01, so values[98], and p 100 gives the
// largest. No samples give 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1));
  return values[index];
}

// Finds the VmRSS line and reads the number after its six-character label; stol skips the leading
// blanks and stops at the unit. Returns 0 when the line or the file can't be read.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// dump() without an indent escapes line breaks, so the event fits in one data field, and the blank
// line ends it. The event must have a string "type".
std::string sse_event(const json& event) {
  return "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
}

// A Responses API stand-in whose deltas carry their send time: "ts=<ns>;" then padding.
class TimestampUpstream {
 public:
  TimestampUpstream(int deltas, std::chrono::milliseconds pause) : deltas_(deltas), pause_(pause) {
    // A handler keeps its thread for the whole answer, sleeps included, so the pool has to be
    // larger than the 256 concurrent streams or some would wait for a thread.
    server_.new_task_queue = [] { return new httplib::ThreadPool(400); };
    // Without this the kernel may hold back small writes, and that delay would count as relay
    // latency.
    server_.set_tcp_nodelay(true);
    server_.Post("/v1/responses", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
            // One call of the provider sends the whole answer, so the numbering starts at 0 for
            // each request. A failed write returns false and ends the stream early.
            long long seq = 0;
            const auto send = [&](json event) {
              event["sequence_number"] = seq++;
              const std::string bytes = sse_event(event);
              return sink.write(bytes.data(), bytes.size());
            };
            if (!send({{"type", "response.created"}, {"response", {{"status", "in_progress"}}}})) {
              return false;
            }
            // Deadlines are added up from one start instead of sleeping 20 ms each time, so write
            // time doesn't accumulate: delta 50 is due 1000 ms after this point. A late delta goes
            // out at once.
            auto next = Clock::now();
            for (int i = 0; i < deltas_; ++i) {
              if (pause_.count() > 0) {
                next += pause_;
                std::this_thread::sleep_until(next);
              }
              // Read after the sleep and just before the write, so the pause isn't part of the
              // latency. The semicolon is where the client's number parsing stops.
              const std::string text = "ts=" + std::to_string(now_ns()) + "; word word word ";
              if (!send({{"type", "response.output_text.delta"}, {"delta", text}})) return false;
            }
            json response = {{"status", "completed"},
                             {"output", json::array()},
                             {"usage", {{"input_tokens", 100}, {"output_tokens", deltas_}}}};
            send({{"type", "response.completed"}, {"response", response}});
            sink.done();
            return true;
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Must follow the bind, which creates the socket. Calling listen again on it lengthens the
    // queue of waiting connections, as all clients connect at nearly the same moment.
    server_.raise_backlog();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TimestampUpstream() {
    // Stopping makes listen_after_bind return; joining first would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  // Derived only to reach the server's protected socket handle.
  struct Server : httplib::Server {
    void raise_backlog() { ::listen(svr_sock_, SOMAXCONN); }
  };
  int deltas_;
  std::chrono::milliseconds pause_;
  Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Runs a real backend on its own thread, pointed at the given upstream. Binding happens in the
// constructor, before the thread starts, so port() can be used as soon as the object exists; port
// 0 lets the system pick a free one.
class Backend {
 public:
  explicit Backend(const std::string& upstream) {
    pellora::backend::Settings settings;
    settings.openai_api_key = kKey;
    settings.openai_base_url = upstream;
    settings.max_requests_per_minute = 1000000;
    server_ = std::make_unique<pellora::backend::BackendServer>(settings);
    server_->bind("127.0.0.1", 0);
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~Backend() {
    server_->stop();
    thread_.join();
  }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<pellora::backend::BackendServer> server_;
  std::thread thread_;
};

// The extra pair of braces makes "messages" an array holding one object. Built once, then only
// read by the client threads.
const std::string kChatBody = json({{"messages", {{{"role", "user"}, {"content", "Hello"}}}},
                                    {"model", "gpt-5.4-mini"},
                                    {"web_search", false}})
                                  .dump();

struct StreamOutcome {
  std::vector<double> latencies_ms;  // per delta: upstream send -> line received
  int deltas = 0;
  bool done = false;
};

// One /chat/stream read line by line; latencies measured when `timestamps` is set.
StreamOutcome run_stream(int port, bool timestamps) {
  StreamOutcome outcome;
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(60));
  client.set_connection_timeout(std::chrono::seconds(30));
  httplib::Request req;
  req.method = "POST";
  req.path = "/chat/stream";
  req.body = kChatBody;
  req.set_header("Content-Type", "application/json");
  std::string pending;
  // A network chunk may end in the middle of a line, so bytes collect in pending and only complete
  // lines are handled. With "ab\ncd" the line "ab" is read and "cd" stays for the next call.
  req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
    // Taken once before parsing, so the lines of one chunk share an arrival time and parsing isn't
    // counted.
    const long long arrived = now_ns();
    pending.append(data, size);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(pending.data() + start, end - start);
      // The match includes the blank after the colon, so it depends on how the backend formats its
      // JSON.
      if (line.find("\"type\": \"delta\"") != std::string_view::npos) {
        ++outcome.deltas;
        if (timestamps) {
          const auto at = line.find("ts=");
          if (at != std::string_view::npos) {
            // Skips "ts=" and takes up to 20 characters, enough for any positive 64-bit number.
            // Sent at 5000000 and arrived at 7500000 gives 2.5 ms.
            const long long sent = std::stoll(std::string(line.substr(at + 3, 20)));
            outcome.latencies_ms.push_back(static_cast<double>(arrived - sent) / 1e6);
          }
        }
      } else if (line.find("\"type\": \"done\"") != std::string_view::npos) {
        outcome.done = true;
      }
    }
    // The views into pending end with each loop pass, so the buffer can be cut here.
    pending.erase(0, start);
    return true;
  };
  // The result isn't looked at: a failed request shows as done still being false or as too few
  // deltas.
  client.send(req);
  return outcome;
}

void BM_ConcurrentStreamRelay(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  constexpr int kDeltas = 50;
  for (auto _ : state) {
    // Both servers are new in each iteration, and the backend, declared later, is destroyed before
    // its upstream. wall_s leaves out this setup.
    TimestampUpstream upstream(kDeltas, std::chrono::milliseconds(20));
    Backend backend(upstream.base_url());
    const long rss_before = rss_kib();

    // Sized up front, so each client thread writes its own element without a lock and nothing
    // moves.
    std::vector<StreamOutcome> outcomes(static_cast<std::size_t>(streams));
    std::atomic<bool> load_running{true};
    std::vector<double> health_ms;
    std::atomic<long> rss_peak{rss_before};
    std::thread prober([&] {
      httplib::Client client("127.0.0.1", backend.port());
      while (load_running) {
        const auto t0 = Clock::now();
        auto result = client.Get("/health");
        const auto t1 = Clock::now();
        if (result && result->status == 200) {
          health_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        // Load and store are separate steps, which works because the prober is the only writer
        // while it runs.
        rss_peak = std::max(rss_peak.load(), rss_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });

    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < streams; ++i) {
      // The index is captured by value because the loop changes it while the threads run.
      clients.emplace_back(
          [&, i] { outcomes[static_cast<std::size_t>(i)] = run_stream(backend.port(), true); });
    }
    for (auto& t : clients) t.join();
    const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    load_running = false;
    // health_ms has no lock, so it may be read only after this join.
    prober.join();

    std::vector<double> latencies;
    int complete = 0;
    for (const auto& o : outcomes) {
      latencies.insert(latencies.end(), o.latencies_ms.begin(), o.latencies_ms.end());
      // Adds 1 only for a stream that got its done line and all 50 deltas.
      complete += o.done && o.deltas == kDeltas;
    }
    state.counters["streams_complete"] = complete;
    state.counters["delta_p50_ms"] = percentile(latencies, 50);
    state.counters["delta_p99_ms"] = percentile(latencies, 99);
    state.counters["delta_max_ms"] = percentile(latencies, 100);
    state.counters["health_p50_ms"] = percentile(health_ms, 50);
    state.counters["health_p99_ms"] = percentile(health_ms, 99);
    state.counters["health_samples"] = static_cast<double>(health_ms.size());
    state.counters["rss_peak_MiB"] = static_cast<double>(rss_peak.load()) / 1024.0;
    state.counters["wall_s"] = wall_s;
    std::printf(
        "concurrent=%d complete=%d deltas=%zu delta_latency p50=%.3f ms p99=%.3f ms max=%.3f ms | "
        "health p50=%.3f ms p99=%.3f ms (n=%zu) | rss peak %.1f MiB | wall %.2f s\n",
        streams, complete, latencies.size(), percentile(latencies, 50), percentile(latencies, 99),
        percentile(latencies, 100), percentile(health_ms, 50), percentile(health_ms, 99),
        health_ms.size(), static_cast<double>(rss_peak.load()) / 1024.0, wall_s);
  }
}
// Real time is used because the benchmark's thread mostly waits in join, so its CPU time would say
// little.
BENCHMARK(BM_ConcurrentStreamRelay)
    ->Arg(256)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_SingleStreamThroughput(benchmark::State& state) {
  const int deltas = static_cast<int>(state.range(0));
  // A pause of 0 skips the sleep. The servers start outside the loop, so their setup isn't timed.
  TimestampUpstream upstream(deltas, std::chrono::milliseconds(0));
  Backend backend(upstream.base_url());
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto outcome = run_stream(backend.port(), false);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Marks the run as failed but doesn't leave the loop body, so the lines below still run.
    if (!outcome.done || outcome.deltas != deltas) state.SkipWithError("stream incomplete");
    state.counters["deltas_per_s"] = static_cast<double>(outcome.deltas) / seconds;
    std::printf("single stream: %d deltas in %.3f s = %.0f deltas/s\n", outcome.deltas, seconds,
                static_cast<double>(outcome.deltas) / seconds);
  }
}
BENCHMARK(BM_SingleStreamThroughput)
    ->Arg(20000)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
