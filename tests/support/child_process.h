#pragma once
// A real program started by a test: its own environment, standard output and error in a log
// file, signalled and reaped by the test. The destructor kills (SIGKILL) and reaps it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellora::test_support {

// The full path of `name` on PATH (or in /usr/sbin, /sbin), or empty when it is not installed.
std::string find_program(const std::string& name);

class ChildProcess {
 public:
  // Starts argv[0] (a path) with the current environment plus `env` (a value of nullopt removes
  // the variable). Throws std::runtime_error when it cannot be started.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env,
               std::filesystem::path log_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return _pid; }
  void signal(int sig) const;
  // Waits for the end; its exit status (or 128 + signal), nullopt when it still runs at the end.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();
  std::string log() const;  // what it wrote so far

 private:
  pid_t _pid = -1;
  std::optional<int> _status;
  std::filesystem::path _log_file;
};

}  // namespace pellora::test_support
