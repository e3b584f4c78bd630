// Start-up time of the desktop program: process start to the main window shown, for a
// remembered account, with the embedded backend started on a free port (the test-hook build of
// `pellora` prints a line once the window is shown, then ends). Target: median under 1 s.
// Run: build/<dir>/bench/startup_bench  (figures: the "median" rows; process_ms = start to exit)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "client/core/database.h"
#include "tests/support/ports.h"

extern char** environ;

namespace {

using pellora::test_support::free_port;

std::string program_path() {
#ifdef PELLORA_TEST_HOOKS_BINARY
  return PELLORA_TEST_HOOKS_BINARY;
#else
  // Without a path set at compile time, the program is found relative to this executable: two
  // parents up from build/x/bench/startup_bench is build/x, and launcher/pellora-test-hooks is
  // looked up there. The working directory therefore plays no part.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "launcher" / "pellora-test-hooks").string();
#endif
}

void BM_StartupToMainWindow(benchmark::State& state) {
  QTemporaryDir dir;
  {
    // The inner scope closes the store before the program starts on the same folder. The account
    // and its current_user_id setting are what make it a remembered sign-in.
    pellora::client::Database store(dir.filePath(QStringLiteral("pellora.db")));
    const qint64 id =
        store.create_user(QStringLiteral("bench@example.com"), QStringLiteral("password123"),
                          QStringLiteral("What city were you born in?"), QStringLiteral("Oslo"));
    store.set_setting(QStringLiteral("current_user_id"), QString::number(id));
  }
  std::string program = program_path();
  double process_total_ms = 0;
  for (auto _ : state) {
    const int port = free_port();
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("PELLORA_DATA_DIR=" + dir.path().toStdString());
    env_text.push_back("PELLORA_TEST_BACKEND_PORT=" + std::to_string(port));
    env_text.push_back("PELLORA_BACKEND_URL=http://127.0.0.1:" + std::to_string(port));
    env_text.push_back("PELLORA_TEST_EXIT_AFTER_SHOW=0");
    env_text.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    // envp holds pointers into the strings of env_text, so nothing may be added to env_text from
    // here until the spawn.
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    // O_CLOEXEC closes both pipe ends in the child at exec; the copy that dup2 puts on its
    // standard output does not carry the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    const auto started = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      state.SkipWithError("cannot start pellora-test-hooks (build it first)");
      return;
    }
    std::string seen;
    char buffer[256];
    double shown_s = -1;
    ssize_t n;
    // The loop ends at end of file, which needs every write end closed: the parent has just closed
    // its own, and the child's goes when it exits. The whole text so far is searched, because one
    // read may end in the middle of the line.
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
      seen.append(buffer, n);
      if (shown_s < 0 && seen.find("main window shown") != std::string::npos) {
        shown_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Taken after waitpid, so this total covers the program's exit as well, unlike shown_s.
    process_total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    if (shown_s < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("pellora did not show its main window");
      return;
    }
    // UseManualTime makes this the reported time. It is in seconds, whatever unit the output uses.
    state.SetIterationTime(shown_s);
  }
  state.counters["process_ms"] = benchmark::Counter(process_total_ms / state.iterations());
}
// One start per repetition, nine repetitions: the aggregates are taken across repetitions, so the
// median is over nine separate starts, each with a newly made data folder.
BENCHMARK(BM_StartupToMainWindow)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
