#pragma once
// The desktop program's embedded backend: probe whether a backend already answers, otherwise
// serve one on a background thread "PelloraBackend" and wait until it answers; at exit set its
// exit flag and wait a bounded time. Qt-free; the launcher and tests use it.
//
// Threads: the caller's thread probes, starts and stops; the server thread only serves. They
// share the server's exit flag and the end of the thread.
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "backend/app/server.h"

namespace pellora::backend {

inline constexpr const char* EMBEDDED_HOST = "127.0.0.1";
inline constexpr int EMBEDDED_PORT = 8000;
inline constexpr const char* BACKEND_THREAD_NAME = "PelloraBackend";
inline constexpr const char* STOPPED_BEFORE_READY_MESSAGE =
    "The Pellora backend stopped before becoming ready.";
inline constexpr const char* NOT_READY_IN_TIME_MESSAGE =
    "The Pellora backend did not become ready within 15 seconds.";

struct BackendAddress {
  std::string host = EMBEDDED_HOST;
  int port = EMBEDDED_PORT;
};

struct LauncherTimings {
  std::chrono::milliseconds probe_timeout{1200};  // connect, and then the answer
  std::chrono::milliseconds poll_pause{150};      // between probes while starting
  std::chrono::milliseconds ready_wait{15000};    // monotonic deadline for the first answer
  std::chrono::milliseconds stop_wait{4000};      // longest wait for the thread at exit
};

// One of the two start-up messages.
class LauncherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// GET /health over plain HTTP without an access-token header: true for 200 or 401 (a backend
// that wants a token), false for any other status and every transport failure. The body is
// not read.
bool backend_is_running(const BackendAddress& address = {},
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(1200));

// A server being served on its own thread. Destroying it stops the server and waits at most
// the stop wait given at start.
class EmbeddedBackend {
 public:
  ~EmbeddedBackend();
  EmbeddedBackend(const EmbeddedBackend&) = delete;
  EmbeddedBackend& operator=(const EmbeddedBackend&) = delete;

  BackendServer& server() { return *_server; }
  int port() const;
  bool thread_alive() const;
  // Sets the exit flag, then waits at most `limit` for the thread. True when it ended (joined);
  // false when it is still serving, in which case it is detached and ends with the process.
  bool stop_and_wait(std::chrono::milliseconds limit);

 private:
  friend std::unique_ptr<EmbeddedBackend> start_embedded_backend(std::shared_ptr<BackendServer>,
                                                                 const BackendAddress&,
                                                                 const LauncherTimings&,
                                                                 const std::function<bool()>&);
  struct ThreadState;
  EmbeddedBackend(std::shared_ptr<BackendServer> server, std::shared_ptr<ThreadState> state,
                  std::chrono::milliseconds stop_wait);

  std::shared_ptr<BackendServer> _server;
  std::shared_ptr<ThreadState> _state;
  std::chrono::milliseconds _stop_wait;
};

// When `probe` (default: backend_is_running at `address`) already reports a backend, returns
// nullptr and starts nothing. Otherwise binds `server` to `address` and serves it on the thread
// "PelloraBackend", probing every poll pause until the ready wait ends. Throws LauncherError with
// STOPPED_BEFORE_READY_MESSAGE when the thread ended first (e.g. the port is taken), or, after
// setting the exit flag, with NOT_READY_IN_TIME_MESSAGE.
std::unique_ptr<EmbeddedBackend> start_embedded_backend(std::shared_ptr<BackendServer> server,
                                                        const BackendAddress& address = {},
                                                        const LauncherTimings& timings = {},
                                                        const std::function<bool()>& probe = {});

// True once some server thread was left serving by stop_and_wait (it ends with the process, so
// the process should end without running static destructors under it).
bool embedded_threads_left_running();

// The launcher's run and stop: start_embedded_backend, then client_main; whatever way that
// ends, stop a server that was started (exit flag, then at most the stop wait). Returns the
// client's result; a start-up or client failure is rethrown after the stop. `stopped_in_time`
// (when given) tells whether no server thread was left running.
int run_with_embedded_backend(std::shared_ptr<BackendServer> server,
                              const std::function<int()>& client_main,
                              const BackendAddress& address = {},
                              const LauncherTimings& timings = {}, bool* stopped_in_time = nullptr);

}  // namespace pellora::backend
