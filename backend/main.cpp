// pellora-backend: the backend served by itself on 127.0.0.1:8000.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "backend/log.h"
#include "backend/server.h"
#include "backend/settings.h"

using namespace pellora::backend;

int main() {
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
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  ServerOptions options;
  options.access_log = true;
  options.lifecycle_log = true;
  BackendServer server(settings, options);
  if (!server.bind("127.0.0.1", 8000)) {
    log_error("Could not listen on 127.0.0.1:8000 (is another backend running?)");
    return 1;
  }
  std::thread([&server, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  }).detach();
  server.serve();
  return 0;
}
