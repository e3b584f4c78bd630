#pragma once
// A real Prometheus server run by a test: it scrapes the given targets every 250 ms from a
// config file of its own, keeps its data in the test's folder, listens on a free loopback port
// and is asked through its HTTP query API. available() is false when it is not installed
// (scripts/bootstrap installs "prometheus").
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace pellora::test_support {

class PrometheusProcess {
 public:
  static bool available();
  // Scrapes `targets` ("127.0.0.1:port") as job `job`, path /metrics; ready (its API answers)
  // when this returns. Throws std::runtime_error when it does not start.
  PrometheusProcess(std::filesystem::path folder, const std::string& job,
                    const std::vector<std::string>& targets);
  int port() const { return _port; }

  struct Sample {
    std::string instance;  // the target's address, as scraped
    double value = 0;
  };
  // An instant query (GET /api/v1/query) of a vector; nullopt when it failed.
  std::optional<std::vector<Sample>> query(const std::string& promql) const;
  std::string log() const { return _process ? _process->log() : std::string(); }

 private:
  int _port = 0;
  std::unique_ptr<ChildProcess> _process;
};

}  // namespace pellora::test_support
