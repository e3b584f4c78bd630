#pragma once
// What upstream exchanges tell the metrics: the time of each call, and each open connection.
// Both are used on one thread at a time (the call's or the connection's).
#include <chrono>

#include "backend/metrics/metrics.h"

namespace pellora::backend {

// Times one upstream call from its making to finish() or, when neither finish() nor cancel()
// came, to its destruction; a cancelled call (its client left) is not timed.
class UpstreamExchangeTimer {
 public:
  explicit UpstreamExchangeTimer(UpstreamCall call)
      : _call(call), _started(std::chrono::steady_clock::now()) {}
  ~UpstreamExchangeTimer() { finish(); }
  UpstreamExchangeTimer(const UpstreamExchangeTimer&) = delete;
  UpstreamExchangeTimer& operator=(const UpstreamExchangeTimer&) = delete;

  void finish() {
    if (_done) return;
    _done = true;
    observe_upstream_exchange_seconds(
        _call, std::chrono::duration<double>(std::chrono::steady_clock::now() - _started).count());
  }
  void cancel() { _done = true; }

 private:
  UpstreamCall _call;
  std::chrono::steady_clock::time_point _started;
  bool _done = false;
};

// One upstream connection in the open count, from open() to close() (or its destruction).
class UpstreamConnectionCount {
 public:
  explicit UpstreamConnectionCount(UpstreamTransport transport) : _transport(transport) {}
  ~UpstreamConnectionCount() { close(); }
  UpstreamConnectionCount(const UpstreamConnectionCount&) = delete;
  UpstreamConnectionCount& operator=(const UpstreamConnectionCount&) = delete;

  void open() {
    if (_open) return;
    _open = true;
    upstream_connection_opened(_transport);
  }
  void close() {
    if (!_open) return;
    _open = false;
    upstream_connection_closed(_transport);
  }

 private:
  UpstreamTransport _transport;
  bool _open = false;
};

}  // namespace pellora::backend
