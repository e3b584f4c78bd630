// The backend's memory under file uploads: 200 answer streams at once, each carrying a 2.5 MB
// attachment (500 MB of files), against the real pellora-backend program and a fake upstream
// that streams each answer for a few seconds. Prints the program's resident memory before, at
// its peak, and while it idles for 30 s afterwards.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/base64.h"
#include "tests/backend/backend_test_env.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/loopback_http.h"
#include "tests/support/ports.h"

namespace {

using namespace std::chrono_literals;
using pellora::test_support::ChildProcess;
using pellora::test_support::FakeUpstream;
using pellora::test_support::LoopbackHttp;
using pellora::test_support::Reply;

constexpr int STREAMS = 200;
// In base64 this grows by a third, to 3,333,336 characters, which makes up nearly all of each
// request body.
constexpr std::size_t FILE_BYTES = 2500 * 1000;

// A value of /proc/<pid>/status in MB ("VmRSS", "VmHWM"); -1 when unreadable.
double status_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line looks like "VmRSS:   51200 kB": stod skips the blanks and stops at the unit, and
    // 51200 / 1024 gives 50 MB. The colon in the search keeps a longer field name with the same
    // beginning from matching.
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

// The generator has a fixed seed, so each run uploads the same bytes. Base64 has no character that
// JSON must escape, which is why the text can be put between the quotes as it is.
std::string chat_body() {
  std::mt19937 random(7);
  std::string file(FILE_BYTES, '\0');
  for (auto& c : file) c = static_cast<char>(random());
  return R"({"messages": [{"role": "user", "content": "Summarise the file"}], "model": )"
         R"("gpt-5.4-mini", "web_search": false, "attachments": [{"filename": "data.bin", )"
         R"("mime_type": "application/octet-stream", "data_base64": ")" +
         pellora::backend::base64_encode(file) + "\"}]}";
}

}  // namespace

int main() {
  // Line buffering shows each result as it is printed, even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  pellora::backend::testing::TempDir dir;
  {
    std::ofstream(dir.path() / "empty.env") << "";
  }
  FakeUpstream fake("sk-memory-bench-key-0007", STREAMS + 16, 60s);
  pellora::test_support::StreamScript script;
  for (int i = 0; i < 10; ++i) script.deltas.push_back("piece " + std::to_string(i) + " ");
  script.pause = 400ms;
  fake.set_default(Reply::stream(script));

  const int port = pellora::test_support::free_port();
  std::map<std::string, std::optional<std::string>> env = {
      {"PELLORA_ENV_FILE", (dir.path() / "empty.env").string()},
      {"OPENAI_API_KEY", fake.api_key()},
      {"OPENAI_BASE_URL", fake.base_url()},
      {"PELLORA_BACKEND_TOKEN", std::nullopt},
      {"PELLORA_REDIS_URL", std::nullopt},
      {"PELLORA_RATE_LIMIT_PER_MINUTE", "100000"},
  };
  ChildProcess backend({PELLORA_BACKEND_PROGRAM, "--port", std::to_string(port)}, env,
                       dir.path() / "backend.log");
  // Waits for /health to answer 200 before going on, so that the "before" figure is taken from a
  // program that has finished starting. Each try opens a new connection, because one refused
  // during the start cannot be used again.
  for (int i = 0; i < 200; ++i) {
    LoopbackHttp probe("127.0.0.1", port);
    if (probe.connected()) {
      probe.send("GET", "/health");
      if (probe.finish(2s).status == 200) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Built once and only read by the client threads, which share it by reference; it must outlive
  // them, and the joins below see to that.
  const std::string body = chat_body();
  const double before = status_mb(backend.pid(), "VmRSS");
  std::printf("%d streams at once, each with a %.1f MB file (a %.1f MB request body)\n", STREAMS,
              FILE_BYTES / 1e6, body.size() / 1e6);

  std::atomic<int> done{0}, failed{0};
  std::vector<std::thread> clients;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < STREAMS; ++i) {
    clients.emplace_back([&] {
      LoopbackHttp http("127.0.0.1", port);
      http.send("POST", "/chat/stream", body, {{"Content-Type", "application/json"}});
      const auto reply = http.finish(120s);
      // The status arrives before the streamed events, so a 200 alone does not show that the
      // answer was completed; the "done" text must be in the body as well.
      if (reply.status == 200 && reply.body.find("\"done\"") != std::string::npos) {
        ++done;
      } else {
        ++failed;
      }
    });
  }
  double peak_sampled = 0;
  // Ends because each client raises exactly one of the two counters, whether its stream succeeded
  // or not.
  while (done + failed < STREAMS) {
    // A peak shorter than the 20 ms between samples can be missed; the kernel's own high-water
    // mark is printed beside this figure for that reason.
    peak_sampled = std::max(peak_sampled, status_mb(backend.pid(), "VmRSS"));
    std::this_thread::sleep_for(20ms);
  }
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("  %d answered in full, %d not, in %.1f s\n", done.load(), failed.load(), seconds);
  std::printf("  RSS before %.0f MB, peak %.0f MB (high-water mark %.0f MB)\n", before,
              peak_sampled, status_mb(backend.pid(), "VmHWM"));
  for (int s : {0, 1, 5, 10, 30}) {
    static int waited = 0;
    // The listed times count from the end of the streams, so each sleep covers only the
    // difference: 0, 1, 4, 5 and 20 seconds.
    std::this_thread::sleep_for(std::chrono::seconds(s - waited));
    waited = s;
    std::printf("  %2d s after the last stream: RSS %.0f MB\n", s, status_mb(backend.pid(), "VmRSS"));
  }
  backend.signal(SIGTERM);
  backend.wait(10s);
  return failed == 0 ? 0 : 1;
}
