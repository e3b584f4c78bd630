// pellora-backend: the backend served by itself, on 127.0.0.1:8000 unless told otherwise.
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "backend/app/command_line.h"
#include "backend/app/listen_address.h"
#include "backend/app/server.h"
#include "backend/base/file_limit.h"
#include "backend/base/log.h"
#include "backend/base/settings.h"

using namespace pellora::backend;

// Exits with 2 for a bad command line, 1 when the settings are refused or the port cannot be
// bound, and 0 after help, version or a finished run. Settings are read before logging is set up,
// so their errors go straight to stderr.
int main(int argc, char** argv) {
  const CommandLine command_line = parse_command_line(argc, argv);
  switch (command_line.action) {
    case CommandLine::Action::help:
      std::fputs(help_text().c_str(), stdout);
      return 0;
    case CommandLine::Action::version:
      std::fputs(version_text().c_str(), stdout);
      return 0;
    case CommandLine::Action::usage_error:
      std::fprintf(stderr, "pellora-backend: %s\n%s", command_line.error.c_str(),
                   usage_line().c_str());
      return 2;
    case CommandLine::Action::serve:
      break;
  }
  const int port = command_line.port;
  Settings settings;
  std::string host;
  LogFormat log_format = LogFormat::Text;
  try {
    load_pellora_environment();
    settings = Settings::from_environment();
    host = listen_host(command_line.host);
    log_format = parse_log_format(std::getenv(LOG_FORMAT_VARIABLE)
                                      ? std::optional<std::string>(std::getenv(LOG_FORMAT_VARIABLE))
                                      : std::nullopt);
    // A refusal is thrown as a SettingsError so that it ends in the same message and exit code as
    // a bad setting.
    if (const auto refusal =
            open_listener_refusal(host, settings, allow_no_token_from_environment())) {
      throw SettingsError(*refusal);
    }
  } catch (const SettingsError& e) {
    std::fprintf(stderr, "Pellora backend cannot start: %s\n", e.what());
    return 1;
  }
  set_log_format(log_format);
  setup_logging();

  // Signals are taken by one thread with sigwait, so stopping runs as ordinary code.
  // A shell starts background jobs with SIGINT ignored; an ignored signal never reaches sigwait.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit this mask, so it must be set before any thread starts. A thread with these
  // signals unblocked could take one by its default action and end the process without a drain.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // With SIGPIPE ignored, writing to a connection the peer has closed returns an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Each open stream holds two descriptors; say so when the limit cannot be raised far enough.
  constexpr unsigned long WANTED_OPEN_FILES = 65536;
  const unsigned long open_files = raise_open_file_limit(WANTED_OPEN_FILES);
  if (open_files < WANTED_OPEN_FILES) {
    // At two descriptors per stream, a limit of 1024 gives "about 512".
    log_warning("The open-file limit is " + std::to_string(open_files) + ": at most about " +
                std::to_string(open_files / 2) +
                " answers can stream at once (see README, \"Open-file limit\").");
  }

  ServerOptions options;
  options.access_log = true;
  options.lifecycle_log = true;
  BackendServer server(settings, options);
  // Binding comes before the signal thread is started, so this early return leaves no thread
  // holding references to main's locals.
  if (!server.bind(host, port)) {
    log_error("Could not listen on " + host_and_port(host, port) +
              " (is another backend running, or is the address not this machine's?)");
    return 1;
  }
  // The first signal drains (open streams may finish), a second one stops at once.
  const auto drain_limit = std::chrono::seconds(settings.drain_seconds);
  std::thread drainer;
  std::mutex drainer_lock;
  // Draining runs on a thread of its own so that this one can go straight back to waiting for the
  // second signal.
  std::thread([&server, &drainer, &drainer_lock, stop_signals, drain_limit] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    {
      // The lock orders this assignment with main's joinable() check after serve() returns.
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
    // The drain thread uses the server, a local of main, so it must end before main returns.
    // Destroying a std::thread that is still joinable would also terminate the process.
    if (drainer.joinable()) drainer.join();
  }
  return 0;
}
