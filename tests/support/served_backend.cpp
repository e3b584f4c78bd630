#include "tests/support/served_backend.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace pellora::test_support {

ServedBackend::ServedBackend(backend::Settings settings)
    : _server(std::make_unique<backend::BackendServer>(std::move(settings))) {
  _server->http_server().set_logger(
      [this](const httplib::Request& request, const httplib::Response& response) {
        const std::lock_guard lock(_mutex);
        _exchanges.push_back({request.path, response.status, request.body});
      });
  if (!_server->bind("127.0.0.1", 0)) throw std::runtime_error("backend could not bind");
  _thread = std::thread([this] { _server->serve(); });
}

ServedBackend::~ServedBackend() {
  _server->stop();
  _thread.join();
}

int ServedBackend::port() const {
  return _server->port();
}

std::string ServedBackend::base_url() const {
  return "http://127.0.0.1:" + std::to_string(_server->port());
}

std::vector<ServedBackend::Exchange> ServedBackend::exchanges() const {
  const std::lock_guard lock(_mutex);
  return _exchanges;
}

std::vector<std::string> ServedBackend::paths() const {
  const std::lock_guard lock(_mutex);
  std::vector<std::string> out;
  out.reserve(_exchanges.size());
  for (const Exchange& exchange : _exchanges) out.push_back(exchange.path);
  return out;
}

bool ServedBackend::answered(const std::string& path) const {
  const auto seen = paths();
  return std::find(seen.begin(), seen.end(), path) != seen.end();
}

}  // namespace pellora::test_support
