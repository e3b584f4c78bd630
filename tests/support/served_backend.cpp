/*
 * Runs a backend server on a background thread and keeps a copy of the path, status and request
 * body of each exchange it reports. The server calls record() through a callback, while the test
 * reads through exchanges(), paths() and answered(); _mutex guards the list between them.
 */
#include "tests/support/served_backend.h"

#include <algorithm>
#include <stdexcept>

namespace pellora::test_support {

namespace {
// The callback holds a plain pointer to the ServedBackend, which must therefore outlive the
// serving.
backend::ServerOptions recording_options(ServedBackend* self) {
  backend::ServerOptions options;
  options.on_exchange = [self](const backend::HttpExchange& exchange) { self->record(exchange); };
  return options;
}
}  // namespace

ServedBackend::ServedBackend(backend::Settings settings)
    : _server(
          std::make_unique<backend::BackendServer>(std::move(settings), recording_options(this))) {
  if (!_server->bind("127.0.0.1", 0)) throw std::runtime_error("backend could not bind");
  // Started in the constructor body, when the mutex and the list that record() needs already
  // exist.
  _thread = std::thread([this] { _server->serve(); });
}

ServedBackend::~ServedBackend() {
  // stop() has to come first: join() waits for serve() to return.
  _server->stop();
  _thread.join();
}

void ServedBackend::record(const backend::HttpExchange& exchange) {
  const std::lock_guard lock(_mutex);
  _exchanges.push_back({exchange.path, exchange.status, exchange.request_body});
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
  // Searches a copy, so the lock is not held during the search.
  const auto seen = paths();
  return std::find(seen.begin(), seen.end(), path) != seen.end();
}

}  // namespace pellora::test_support
