#pragma once
// A real BackendServer on 127.0.0.1, at a port of the system's choice, serving on a thread of
// its own from construction until destruction, with every answered exchange recorded. The
// recording is thread-safe; everything else is for the constructing thread.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/app/server.h"
#include "backend/base/settings.h"

namespace pellora::test_support {

class ServedBackend {
 public:
  struct Exchange {
    std::string path;
    int status = 0;
    std::string body;  // the request body as received
  };

  // Throws std::runtime_error when no port can be bound.
  explicit ServedBackend(backend::Settings settings);
  ~ServedBackend();
  ServedBackend(const ServedBackend&) = delete;
  ServedBackend& operator=(const ServedBackend&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:{port}"
  std::vector<Exchange> exchanges() const;
  std::vector<std::string> paths() const;
  bool answered(const std::string& path) const;
  backend::BackendServer& server() { return *_server; }
  void record(const backend::HttpExchange& exchange);

 private:
  std::unique_ptr<backend::BackendServer> _server;
  std::thread _thread;
  mutable std::mutex _mutex;
  std::vector<Exchange> _exchanges;
};

}  // namespace pellora::test_support
