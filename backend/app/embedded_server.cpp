/*
 * Runs a BackendServer on a background thread inside the client's process and ties its life to the
 * client's. Starting probes the address first, then launches the thread and polls until the server
 * answers, the thread ends or the time is up. The two sides share a ThreadState, through which the
 * thread announces its end; stopping sets the server's exit flag and waits for that.
 */
#include "backend/app/embedded_server.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "backend/base/log.h"
#include "backend/http/http_probe.h"

namespace pellora::backend {
namespace {
// Set when a thread is detached and never cleared, so it speaks for the whole process, not for one
// server.
std::atomic<bool> threads_left_running{false};
}  // namespace

bool embedded_threads_left_running() {
  return threads_left_running.load();
}

// `lock` guards `ended`. `thread` is touched only by the side that starts and stops, never by the
// server thread itself.
struct EmbeddedBackend::ThreadState {
  std::mutex lock;
  std::condition_variable ended_signal;
  bool ended = false;
  std::thread thread;
};

bool backend_is_running(const BackendAddress& address, std::chrono::milliseconds timeout) {
  const int status = probe_status(address.host, address.port, "/health", timeout);
  return status == 200 || status == 401;
}

EmbeddedBackend::EmbeddedBackend(std::shared_ptr<BackendServer> server,
                                 std::shared_ptr<ThreadState> state,
                                 std::chrono::milliseconds stop_wait)
    : _server(std::move(server)), _state(std::move(state)), _stop_wait(stop_wait) {}

EmbeddedBackend::~EmbeddedBackend() {
  stop_and_wait(_stop_wait);
}

int EmbeddedBackend::port() const {
  return _server->port();
}

bool EmbeddedBackend::thread_alive() const {
  std::lock_guard<std::mutex> guard(_state->lock);
  return !_state->ended;
}

bool EmbeddedBackend::stop_and_wait(std::chrono::milliseconds limit) {
  _server->stop();
  // The thread was joined or detached by an earlier call, as when the destructor follows an
  // explicit stop. A detached thread may have ended since, so this asks again.
  if (!_state->thread.joinable()) return !thread_alive();
  bool ended = false;
  {
    std::unique_lock<std::mutex> guard(_state->lock);
    // The predicate covers a thread that ended before the wait began, whose notification nobody
    // heard, and spurious wake-ups.
    ended = _state->ended_signal.wait_for(guard, limit, [this] { return _state->ended; });
  }
  if (ended) {
    _state->thread.join();
  } else {
    // The thread owns shared references to the server and its state, so it may keep serving
    // until the process ends without touching freed memory.
    _state->thread.detach();
    threads_left_running.store(true);
  }
  return ended;
}

std::unique_ptr<EmbeddedBackend> start_embedded_backend(std::shared_ptr<BackendServer> server,
                                                        const BackendAddress& address,
                                                        const LauncherTimings& timings,
                                                        const std::function<bool()>& probe) {
  const std::function<bool()> is_running =
      probe ? probe : [address, limit = timings.probe_timeout] {
        return backend_is_running(address, limit);
      };
  if (is_running()) return nullptr;

  auto state = std::make_shared<EmbeddedBackend::ThreadState>();
  // The lambda holds its own references to the server and the state, which is what makes a later
  // detach possible.
  state->thread = std::thread([server, state, address] {
    // Linux allows 15 characters for a thread name; a longer one is refused, and this one has 14.
    pthread_setname_np(pthread_self(), BACKEND_THREAD_NAME);
    try {
      if (server->bind(address.host, address.port)) {
        server->serve();
      } else {
        log_warning("The embedded backend could not listen on " + address.host + ":" +
                    std::to_string(address.port) + ".");
      }
    } catch (const std::exception& failure) {
      log_error("The embedded backend failed.", failure.what());
    } catch (...) {
      // An exception leaving a thread's function would end the whole process, client included.
      log_error("The embedded backend failed.");
    }
    {
      // Reached after a failed bind, an exception and a normal end alike, so a waiter doesn't sit
      // out its full limit.
      std::lock_guard<std::mutex> guard(state->lock);
      state->ended = true;
    }
    state->ended_signal.notify_all();
  });
  // The constructor is private and open to this friend only, so std::make_unique could not call
  // it. From here on, a throw destroys `backend`, which stops the server and joins or detaches the
  // thread.
  std::unique_ptr<EmbeddedBackend> backend(
      new EmbeddedBackend(std::move(server), state, timings.stop_wait));

  const auto deadline = std::chrono::steady_clock::now() + timings.ready_wait;
  // With the default timings, 15000 ms and a pause of 150 ms, this makes at most 100 rounds, fewer
  // when probes are slow.
  while (std::chrono::steady_clock::now() < deadline) {
    if (is_running()) return backend;
    if (!backend->thread_alive()) throw LauncherError(STOPPED_BEFORE_READY_MESSAGE);
    std::this_thread::sleep_for(timings.poll_pause);
  }
  backend->server().stop();
  throw LauncherError(NOT_READY_IN_TIME_MESSAGE);
}

int run_with_embedded_backend(std::shared_ptr<BackendServer> server,
                              const std::function<int()>& client_main,
                              const BackendAddress& address, const LauncherTimings& timings,
                              bool* stopped_in_time) {
  std::unique_ptr<EmbeddedBackend> backend;
  std::exception_ptr failure;
  int result = 0;
  try {
    backend = start_embedded_backend(std::move(server), address, timings);
    result = client_main();
  } catch (...) {
    // Held back so that the server is stopped and `stopped_in_time` is written before the caller
    // sees the failure.
    failure = std::current_exception();
  }
  bool in_time = true;
  // `backend` is null when another backend already answered; that one is left running and
  // `in_time` stays true.
  if (backend) in_time = backend->stop_and_wait(timings.stop_wait);
  if (stopped_in_time) *stopped_in_time = in_time;
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace pellora::backend
