// Out of descriptors: the listener cannot accept, pauses (without a busy loop or a log line per
// try) and takes the waiting connections once descriptors are free again. Against the real
// server on loopback, with this process's own open-file limit lowered for a while.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "backend/base/log.h"
#include "tests/backend/backend_test_env.h"
#include "tests/backend/http/raw_client.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;
using testing::RunningServer;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// While alive, no new descriptor can be opened in this process.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &_saved);
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    ::close(lowest_free);
    rlimit tight = _saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    _set = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~NoFreeDescriptors() { restore(); }
  bool set() const { return _set; }
  void restore() {
    if (_set) ::setrlimit(RLIMIT_NOFILE, &_saved);
    _set = false;
  }

 private:
  rlimit _saved{};
  bool _set = false;
};

int warnings(const ScopedLogCapture& capture) {
  int n = 0;
  for (const auto& record : capture.records()) {
    if (record.find("WARNING Could not accept a connection") != std::string::npos) ++n;
  }
  return n;
}

TEST(AcceptBackoff, OutOfDescriptorsPausesAndRecovers) {
  ScopedLogCapture capture;
  Settings settings;
  settings.keepalive_timeout = 60s;
  RunningServer server(settings);
  // Served, and kept open: no descriptor of the server's is freed while none is left.
  testing::RawClient first(server.port());
  first.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(first.read_until("\"token_required\": false}", 5s));
  ASSERT_EQ(first.status(), 200);
  // The clients' descriptors are made first; they connect once none is left for the server.
  constexpr int CLIENTS = 6;
  std::vector<int> clients;
  for (int i = 0; i < CLIENTS; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  NoFreeDescriptors exhausted;
  ASSERT_TRUE(exhausted.set());
  for (int fd : clients) {
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  const double cpu_before = cpu_seconds();
  std::this_thread::sleep_for(1500ms);
  const double cpu_spent = cpu_seconds() - cpu_before;
  // A listener retrying at once would keep a core busy the whole time.
  EXPECT_LT(cpu_spent, 0.5);
  EXPECT_EQ(warnings(capture), 1) << capture.text();
  char byte = 0;
  EXPECT_EQ(::recv(clients[0], &byte, 1, MSG_DONTWAIT), -1) << "answered without a descriptor";

  exhausted.restore();
  // Every waiting client is taken and answered once descriptors are free again.
  for (int fd : clients) {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
      answer.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << answer;
    ::close(fd);
  }
  EXPECT_EQ(warnings(capture), 1) << capture.text();
}

}  // namespace
}  // namespace pellora::backend
