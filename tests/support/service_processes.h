#pragma once
// The outside services of a multi-instance deployment, run for real by a test: redis-server and
// HAProxy, each on free loopback ports, in a folder of the test's. Both are skipped (available()
// false) when the program is not installed; scripts/bootstrap installs them.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace pellora::test_support {

class RedisProcess {
 public:
  static bool available();
  // Starts on a free port, requiring `password` when it is not empty; ready when this returns.
  // Throws std::runtime_error when it does not start.
  RedisProcess(std::filesystem::path folder, std::string password = {});
  int port() const { return _port; }
  std::string url() const;  // redis://[:password@]127.0.0.1:port/0
  void stop();              // SIGTERM, then waits for the end
  void start();             // again, on the same port
  void signal(int sig) const;  // SIGSTOP / SIGCONT: a server that stops answering, then resumes
  // One command's integer reply (ZCARD, TTL, ...); nullopt on any failure.
  std::optional<long long> integer(const std::vector<std::string>& command) const;
  bool ping() const;

 private:
  std::filesystem::path _folder;
  std::string _password;
  int _port = 0;
  int _starts = 0;
  std::unique_ptr<ChildProcess> _process;
};

class HaproxyProcess {
 public:
  static bool available();
  // A balancer on a free port in front of 127.0.0.1:<each of backend_ports> (servers "b0",
  // "b1", ...), round robin, health-checked with GET /health every 100 ms, connecting from
  // `source_address` and adding X-Forwarded-For. Ready when every server is UP.
  HaproxyProcess(std::filesystem::path folder, const std::vector<int>& backend_ports,
                 const std::string& source_address);
  int port() const { return _port; }
  // Server name -> state ("UP", "DOWN", ...), from the statistics page.
  std::map<std::string, std::string> states() const;
  bool wait_for_state(const std::string& server, const std::string& state,
                      std::chrono::milliseconds limit) const;

 private:
  int _port = 0;
  int _stats_port = 0;
  std::unique_ptr<ChildProcess> _process;
};

}  // namespace pellora::test_support
