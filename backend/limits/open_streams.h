#pragma once
// The count of open answer streams, for draining at shutdown. Thread-safe: tickets are taken
// and dropped on I/O threads, the drain waits on another.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace pellora::backend {

class OpenStreams {
 public:
  // The stream counts as open while any copy of the ticket lives.
  std::shared_ptr<void> ticket();
  int count() const;
  // Waits until no stream is open or `give_up()` holds (checked whenever wake() is called);
  // false when the time ran out first.
  bool wait_for_none(std::chrono::milliseconds limit, const std::function<bool()>& give_up);
  // Lets waiters check `give_up` again.
  void wake();

 private:
  mutable std::mutex _lock;
  std::condition_variable _changed;
  int _open = 0;
};

}  // namespace pellora::backend
