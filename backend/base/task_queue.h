#pragma once
// A worker pool for the server's blocking work (the duvizirer's model calls, large bodies) that
// grows with demand up to a bound; idle threads beyond a small core retire after a while.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pellora::backend {

class GrowingTaskQueue {
 public:
  GrowingTaskQueue(std::size_t core_threads, std::size_t max_threads,
                   std::function<void()> idle_hook = {},
                   std::chrono::milliseconds retire_after = std::chrono::seconds(30));
  ~GrowingTaskQueue();
  GrowingTaskQueue(const GrowingTaskQueue&) = delete;
  GrowingTaskQueue& operator=(const GrowingTaskQueue&) = delete;

  void enqueue(std::function<void()> fn);
  void shutdown();
  void on_idle();

  std::size_t thread_count() const;

 private:
  void worker();
  void reap_locked(std::vector<std::thread>& out);

  const std::size_t core_;
  const std::size_t max_;
  const std::function<void()> idle_hook_;
  const std::chrono::milliseconds retire_after_;
  mutable std::mutex lock_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> jobs_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool shutting_down_ = false;
};

}  // namespace pellora::backend
