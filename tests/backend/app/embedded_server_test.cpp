// The launcher's backend handling against real servers on loopback ports: the health probe, the
// embedded start and its two failures, the run-and-stop around the client's main.
#include "backend/app/embedded_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "backend/base/settings.h"
#include "tests/support/ports.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;

// A plain HTTP server on a free loopback port whose GET /health answers `status`. Like most
// programs it binds its port for itself alone (SO_REUSEADDR only, no SO_REUSEPORT).
class HealthServer {
 public:
  explicit HealthServer(int status) {
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_.Get("/health", [status](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(R"({"status": "x"})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket listens from here on; connections queue until the loop accepts them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HealthServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

// A loopback socket bound and listening that never accepts: connections complete in the
// backlog and then hear nothing.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

using pellora::test_support::free_port;

BackendAddress loopback(int port) {
  return BackendAddress{"127.0.0.1", port};
}

int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

// A joined thread can stay listed under /proc for a moment while the kernel reaps it, so a
// count that must reach zero is read again until it does or `limit` passes.
int backend_threads_after_exit(std::chrono::milliseconds limit = 2s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int count = threads_named(BACKEND_THREAD_NAME);
  while (count > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    count = threads_named(BACKEND_THREAD_NAME);
  }
  return count;
}

LauncherTimings quick_timings() {
  LauncherTimings timings;
  timings.probe_timeout = 500ms;
  timings.poll_pause = 20ms;
  timings.ready_wait = 5s;
  timings.stop_wait = 4s;
  return timings;
}

std::shared_ptr<BackendServer> make_server() {
  return std::make_shared<BackendServer>(Settings{});
}

TEST(BackendProbe, CountsOnly200And401AsRunning) {
  struct Case {
    int status;
    bool running;
  };
  for (const Case& c :
       {Case{200, true}, Case{401, true}, Case{404, false}, Case{500, false}, Case{503, false}}) {
    HealthServer server(c.status);
    EXPECT_EQ(backend_is_running(loopback(server.port()), 1200ms), c.running)
        << "status " << c.status;
  }
}

TEST(BackendProbe, TransportFailuresMeanNotRunning) {
  EXPECT_FALSE(backend_is_running(loopback(free_port()), 1200ms)) << "connection refused";

  SilentListener silent;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(backend_is_running(loopback(silent.port()), 300ms)) << "no answer";
  // The limit bounds the wait (connect succeeds at once, the answer never comes).
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(BackendProbe, SendsNoAccessTokenHeader) {
  httplib::Server server;
  std::string token = "unset";
  server.Get("/health", [&token](const httplib::Request& request, httplib::Response& response) {
    token = request.has_header("X-Pellora-Token") ? request.get_header_value("X-Pellora-Token")
                                                  : std::string();
    response.status = 401;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&server] { server.listen_after_bind(); });
  EXPECT_TRUE(backend_is_running(loopback(port)));
  server.stop();
  serving.join();
  EXPECT_EQ(token, "");
}

TEST(EmbeddedStart, AnsweringBackendMeansNothingIsStarted) {
  for (const int status : {200, 401}) {
    HealthServer outside(status);
    const int before = threads_named(BACKEND_THREAD_NAME);
    auto backend = start_embedded_backend(make_server(), loopback(outside.port()), quick_timings());
    EXPECT_EQ(backend, nullptr) << "status " << status;
    EXPECT_EQ(threads_named(BACKEND_THREAD_NAME), before);
  }
}

TEST(EmbeddedStart, ServesOnANamedThreadUntilStopped) {
  const int port = free_port();
  auto backend = start_embedded_backend(make_server(), loopback(port), quick_timings());
  ASSERT_NE(backend, nullptr);
  EXPECT_TRUE(backend->thread_alive());
  EXPECT_EQ(backend->port(), port);
  // The serving thread carries the name (its worker threads inherit it).
  EXPECT_GE(threads_named(BACKEND_THREAD_NAME), 1);

  httplib::Client client("127.0.0.1", port);
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  EXPECT_TRUE(backend->stop_and_wait(4s));
  EXPECT_FALSE(backend->thread_alive());
  EXPECT_EQ(backend_threads_after_exit(), 0);
  EXPECT_FALSE(backend_is_running(loopback(port), 500ms));
}

TEST(EmbeddedStart, PortHeldByAnotherProgramStopsBeforeReady) {
  HealthServer other(404);
  try {
    start_embedded_backend(make_server(), loopback(other.port()), quick_timings());
    FAIL() << "expected a start-up failure";
  } catch (const LauncherError& error) {
    EXPECT_STREQ(error.what(), "The Pellora backend stopped before becoming ready.");
  }
  EXPECT_EQ(backend_threads_after_exit(), 0);
  // The other program keeps its port and keeps answering.
  httplib::Client client("127.0.0.1", other.port());
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 404);
}

TEST(EmbeddedStart, NoAnswerBeforeTheDeadlineSetsTheExitFlag) {
  // The server runs on one port while the probe asks another where nothing answers, so the
  // server never becomes ready in the launcher's eyes.
  const int serve_port = free_port();
  const BackendAddress probed = loopback(free_port());
  LauncherTimings timings = quick_timings();
  timings.ready_wait = 400ms;
  auto server = make_server();
  const auto started = std::chrono::steady_clock::now();
  try {
    start_embedded_backend(server, loopback(serve_port), timings,
                           [probed] { return backend_is_running(probed, 200ms); });
    FAIL() << "expected a start-up failure";
  } catch (const LauncherError& error) {
    EXPECT_STREQ(error.what(), "The Pellora backend did not become ready within 15 seconds.");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  // The exit flag was set: the server thread ended and the port is free again.
  EXPECT_EQ(backend_threads_after_exit(), 0);
  EXPECT_FALSE(server->is_running());
  EXPECT_FALSE(backend_is_running(loopback(serve_port), 300ms));
}

TEST(RunWithEmbeddedBackend, PassesTheClientsStatusAndStopsTheServer) {
  for (const int code : {0, 3}) {
    const int port = free_port();
    bool running_during_client = false;
    bool in_time = false;
    const int status = run_with_embedded_backend(
        make_server(),
        [&] {
          running_during_client = backend_is_running(loopback(port), 1200ms);
          return code;
        },
        loopback(port), quick_timings(), &in_time);
    EXPECT_EQ(status, code);
    EXPECT_TRUE(running_during_client) << "the client must find its backend answering";
    EXPECT_TRUE(in_time);
    EXPECT_EQ(backend_threads_after_exit(), 0);
    EXPECT_FALSE(backend_is_running(loopback(port), 300ms));
  }
}

TEST(RunWithEmbeddedBackend, OutsideBackendIsLeftAlone) {
  HealthServer outside(200);
  const int status = run_with_embedded_backend(
      make_server(), [] { return 7; }, loopback(outside.port()), quick_timings());
  EXPECT_EQ(status, 7);
  EXPECT_TRUE(backend_is_running(loopback(outside.port())));
}

TEST(RunWithEmbeddedBackend, ClientFailureIsPassedOnAfterTheStop) {
  const int port = free_port();
  EXPECT_THROW(run_with_embedded_backend(
                   make_server(), []() -> int { throw std::runtime_error("client failed"); },
                   loopback(port), quick_timings()),
               std::runtime_error);
  EXPECT_EQ(backend_threads_after_exit(), 0);
  EXPECT_FALSE(backend_is_running(loopback(port), 300ms));
}

TEST(RunWithEmbeddedBackend, StartUpFailureNeverRunsTheClient) {
  HealthServer other(404);
  bool client_ran = false;
  EXPECT_THROW(run_with_embedded_backend(
                   make_server(),
                   [&] {
                     client_ran = true;
                     return 0;
                   },
                   loopback(other.port()), quick_timings()),
               LauncherError);
  EXPECT_FALSE(client_ran);
}

TEST(RunWithEmbeddedBackend, SlowServerStopEndsTheWaitAtTheLimit) {
  const int port = free_port();
  LauncherTimings timings = quick_timings();
  timings.stop_wait = 300ms;
  int held = -1;
  bool in_time = true;
  std::chrono::steady_clock::duration stopping{};
  // An observer that does not return holds its I/O thread, so the server cannot finish stopping
  // until the test lets it go.
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false;
  bool let_go = false;
  ServerOptions options;
  options.on_exchange = [&](const HttpExchange& exchange) {
    if (exchange.path != "/models") return;  // the launcher's probes pass
    std::unique_lock<std::mutex> guard(lock);
    inside = true;
    changed.notify_all();
    changed.wait(guard, [&] { return let_go; });
  };
  const int status = run_with_embedded_backend(
      std::make_shared<BackendServer>(Settings{}, options),
      [&] {
        held = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(held, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
        const char request[] = "GET /models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(held, request, sizeof request - 1, 0) < 0) return -1;
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, 10s, [&] { return inside; })) return -1;
        stopping = std::chrono::steady_clock::now().time_since_epoch();
        return 5;
      },
      loopback(port), timings, &in_time);
  const auto waited = std::chrono::steady_clock::now().time_since_epoch() - stopping;
  EXPECT_EQ(status, 5);
  EXPECT_FALSE(in_time) << "the server stopped within the limit; the test held nothing";
  EXPECT_TRUE(embedded_threads_left_running());
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  // Let the left-behind thread finish before the process ends.
  {
    std::lock_guard<std::mutex> guard(lock);
    let_go = true;
  }
  changed.notify_all();
  ::close(held);
  EXPECT_EQ(backend_threads_after_exit(15s), 0);
}

}  // namespace
}  // namespace pellora::backend
