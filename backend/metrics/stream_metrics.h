#pragma once
// What one answer stream tells the metrics: the time to its first delta and how it ended, each
// once. Lives with its stream and is used on its loop's thread only.
#include <chrono>
#include <string_view>

#include "backend/metrics/metrics.h"

namespace pellora::backend {

class StreamMetrics {
 public:
  // The clock starts with the stream (its start line).
  StreamMetrics() : _started(std::chrono::steady_clock::now()) {}

  // A delta went out: only the first one is timed, so this is a flag test after that.
  void delta() {
    if (_delta_seen) return;
    _delta_seen = true;
    observe_first_delta_seconds(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - _started).count());
  }

  // The stream's end; only the first call counts (a failed write after an error line is
  // still the error).
  void ended(StreamOutcome outcome, std::string_view cause = {}) {
    if (_ended) return;
    _ended = true;
    count_stream_outcome(outcome, cause);
  }

 private:
  std::chrono::steady_clock::time_point _started;
  bool _delta_seen = false;
  bool _ended = false;
};

}  // namespace pellora::backend
