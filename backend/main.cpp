// pellora-backend: the backend served by itself on 127.0.0.1:8000.
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "backend/app/server.h"
#include "backend/base/file_limit.h"
#include "backend/base/log.h"
#include "backend/base/settings.h"

using namespace pellora::backend;

namespace {
// "--port N" moves the listener off 8000 (benchmarks, a second instance); nothing else.
int port_from_arguments(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0) {
      try {
        const int port = std::stoi(argv[i + 1]);
        if (port > 0 && port < 65536) return port;
      } catch (const std::exception&) {
      }
      return -1;
    }
  }
  return argc > 1 ? -1 : 8000;
}
}  // namespace

int main(int argc, char** argv) {
  const int port = port_from_arguments(argc, argv);
  if (port < 0) {
    std::fprintf(stderr, "usage: pellora-backend [--port N]\n");
    return 2;
  }
  Settings settings;
  try {
    load_pellora_environment();
    settings = Settings::from_environment();
  } catch (const SettingsError& e) {
    std::fprintf(stderr, "Pellora backend cannot start: %s\n", e.what());
    return 1;
  }
  setup_logging();

  // Signals are taken by one thread with sigwait, so stopping runs as ordinary code.
  // A shell starts background jobs with SIGINT ignored; an ignored signal never reaches sigwait.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // Each open stream holds two descriptors; say so when the limit cannot be raised far enough.
  constexpr unsigned long WANTED_OPEN_FILES = 65536;
  const unsigned long open_files = raise_open_file_limit(WANTED_OPEN_FILES);
  if (open_files < WANTED_OPEN_FILES) {
    log_warning("The open-file limit is " + std::to_string(open_files) + ": at most about " +
                std::to_string(open_files / 2) +
                " answers can stream at once (see README, \"Open-file limit\").");
  }

  ServerOptions options;
  options.access_log = true;
  options.lifecycle_log = true;
  BackendServer server(settings, options);
  if (!server.bind("127.0.0.1", port)) {
    log_error("Could not listen on 127.0.0.1:" + std::to_string(port) +
              " (is another backend running?)");
    return 1;
  }
  // The first signal drains (open streams may finish), a second one stops at once.
  const auto drain_limit = std::chrono::seconds(settings.drain_seconds);
  std::thread drainer;
  std::mutex drainer_lock;
  std::thread([&server, &drainer, &drainer_lock, stop_signals, drain_limit] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    {
      std::lock_guard<std::mutex> guard(drainer_lock);
      drainer = std::thread([&server, drain_limit] { server.drain_and_stop(drain_limit); });
    }
    sigwait(&stop_signals, &sig);
    log_warning("Second stop signal: ending open streams now");
    server.stop();
  }).detach();
  server.serve();
  {
    std::lock_guard<std::mutex> guard(drainer_lock);
    if (drainer.joinable()) drainer.join();
  }
  return 0;
}
