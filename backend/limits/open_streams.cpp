/*
 * Counts live tickets under one mutex; dropping the last copy of a ticket runs the deleter, which
 * lowers the count and wakes wait_for_none().
 */
#include "backend/limits/open_streams.h"

namespace pellora::backend {

std::shared_ptr<void> OpenStreams::ticket() {
  {
    std::lock_guard<std::mutex> guard(_lock);
    ++_open;
  }
  // The deleter runs even for a null pointer. It uses this object, which must outlive its tickets.
  return std::shared_ptr<void>(nullptr, [this](void*) {
    {
      std::lock_guard<std::mutex> guard(_lock);
      --_open;
    }
    _changed.notify_all();
  });
}

int OpenStreams::count() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _open;
}

bool OpenStreams::wait_for_none(std::chrono::milliseconds limit,
                                const std::function<bool()>& give_up) {
  std::unique_lock<std::mutex> lock(_lock);
  return _changed.wait_for(lock, limit, [&] { return _open == 0 || give_up(); });
}

void OpenStreams::wake() {
  { std::lock_guard<std::mutex> guard(_lock); }
  _changed.notify_all();
}

}  // namespace pellora::backend
