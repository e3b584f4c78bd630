// pellora: the desktop program. Supplies missing standard streams, initialises the client's
// start-up values and then the backend, makes sure a backend answers on 127.0.0.1:8000
// (starting the embedded one when none does), runs the client and stops the server at exit.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "backend/app/embedded_server.h"
#include "backend/app/server.h"
#include "backend/base/log.h"
#include "backend/base/settings.h"
#include "client/core/client_constants.h"
#include "client/ui/app/client_app.h"

namespace {

// Null-device descriptors installed in place of missing standard streams; they stay open until
// the process ends.
int _NULL_STREAMS[2] = {-1, -1};

// A windowed start may come without standard output or error; every later writer (logging, the
// HTTP server) must find them open, so they are supplied before anything else runs.
void supply_missing_standard_streams() {
  const int fds[2] = {STDOUT_FILENO, STDERR_FILENO};
  for (int i = 0; i < 2; ++i) {
    const int fd = fds[i];
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) continue;
    if (null_fd != fd) {
      if (dup2(null_fd, fd) < 0) {
        close(null_fd);
        continue;
      }
      close(null_fd);
    } else {
      // Opened straight onto the missing descriptor: keep it across exec like a real stream.
      fcntl(fd, F_SETFD, 0);
    }
    _NULL_STREAMS[i] = fd;
  }
  // Only a supplied stream is made line-buffered; one the process was given keeps its own.
  if (_NULL_STREAMS[0] != -1) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

#ifdef PELLORA_TEST_HOOKS
// Only the test build of the program reads these: a free port instead of 8000, and an end of
// the event loop right after the first main window was shown.
void apply_test_hooks(pellora::backend::BackendAddress& address,
                      pellora::client::ClientRunOptions& options) {
  if (const char* port = std::getenv("PELLORA_TEST_BACKEND_PORT")) address.port = std::atoi(port);
  if (const char* code = std::getenv("PELLORA_TEST_EXIT_AFTER_SHOW")) {
    options.exit_after_window_shown = std::atoi(code);
    // The start-up benchmark times the program up to this line.
    options.on_window_shown = [] {
      std::fputs("pellora: main window shown\n", stdout);
      std::fflush(stdout);
    };
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  supply_missing_standard_streams();

  // The client's start-up values come first, so the backend's .env never supplies them.
  try {
    pellora::client::init_client_constants();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "Pellora could not prepare its data folder: %s\n", failure.what());
    return 1;
  }

  std::shared_ptr<pellora::backend::BackendServer> server;
  try {
    pellora::backend::load_pellora_environment();
    pellora::backend::Settings settings = pellora::backend::Settings::from_environment();
    pellora::backend::setup_logging();
    pellora::backend::ServerOptions server_options;
    server_options.access_log = false;
    server_options.lifecycle_log = false;
    server = std::make_shared<pellora::backend::BackendServer>(std::move(settings),
                                                               std::move(server_options));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }

  pellora::backend::BackendAddress address;
  pellora::backend::LauncherTimings timings;
  pellora::client::ClientRunOptions client_options;
#ifdef PELLORA_TEST_HOOKS
  apply_test_hooks(address, client_options);
#endif

  int status = 1;
  try {
    status = pellora::backend::run_with_embedded_backend(
        server, [&] { return pellora::client::client_main(argc, argv, client_options); }, address,
        timings);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    status = 1;
  }
  if (pellora::backend::embedded_threads_left_running()) {
    // A server that did not stop in time ends with the process, without destructors under it.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
