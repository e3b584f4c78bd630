/*
 * Runs queued jobs on threads that are added on demand and leave after sitting idle. Enqueue
 * appends a job, starts a thread if too few are waiting, and joins those that have left; a worker
 * loops over the oldest job. One mutex guards the queue, counters and thread map, while jobs and
 * joins run outside it. Shutdown stops intake, lets workers empty the queue, then joins them.
 */
#include "backend/base/task_queue.h"

#include <system_error>

namespace pellora::backend {

GrowingTaskQueue::GrowingTaskQueue(std::size_t core_threads, std::size_t max_threads,
                                   std::function<void()> idle_hook,
                                   std::chrono::milliseconds retire_after)
    : core_(core_threads),
      max_(max_threads < 1 ? 1 : max_threads),
      idle_hook_(std::move(idle_hook)),
      retire_after_(retire_after) {}

GrowingTaskQueue::~GrowingTaskQueue() {
  shutdown();
}

void GrowingTaskQueue::reap_locked(std::vector<std::thread>& out) {
  for (const auto id : finished_) {
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  finished_.clear();
}

void GrowingTaskQueue::enqueue(std::function<void()> fn) {
  std::vector<std::thread> done;
  bool run_here = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    reap_locked(done);
    if (shutting_down_) return;
    jobs_.push_back(std::move(fn));
    // With 1 idle worker and 2 queued jobs a thread is added, unless max_ are live already.
    if (idle_ < jobs_.size() && live_ < max_) {
      try {
        std::thread t(&GrowingTaskQueue::worker, this);
        // The new worker blocks on lock_ until this scope ends, so its map entry exists before it
        // can report itself finished.
        threads_.emplace(t.get_id(), std::move(t));
        ++live_;
      } catch (const std::system_error&) {
        // Out of threads: the job waits for a busy worker, or runs here when there is none.
        run_here = live_ == 0;
      }
    }
    if (run_here) {
      fn = std::move(jobs_.back());
      jobs_.pop_back();
    }
  }
  work_cv_.notify_one();
  for (auto& t : done) t.join();
  if (run_here) fn();
}

void GrowingTaskQueue::worker() {
  std::unique_lock<std::mutex> lk(lock_);
  for (;;) {
    ++idle_;
    const bool woke =
        work_cv_.wait_for(lk, retire_after_, [&] { return shutting_down_ || !jobs_.empty(); });
    --idle_;
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;  // release captured state (the socket's stream) before waiting again
      lk.lock();
      continue;
    }
    // Reached only with an empty queue, so shutdown never drops a queued job; a timeout retires a
    // thread only above the core count.
    if (shutting_down_ || (!woke && live_ > core_)) break;
  }
  --live_;
  finished_.push_back(std::this_thread::get_id());
  exit_cv_.notify_all();
}

void GrowingTaskQueue::shutdown() {
  std::vector<std::thread> all;
  {
    std::unique_lock<std::mutex> lk(lock_);
    shutting_down_ = true;
    work_cv_.notify_all();
    // Calling this from inside a job would never return, since that job's worker stays counted in
    // live_.
    exit_cv_.wait(lk, [&] { return live_ == 0; });
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    finished_.clear();
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

void GrowingTaskQueue::on_idle() {
  if (idle_hook_) idle_hook_();
}

std::size_t GrowingTaskQueue::thread_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return live_;
}

}  // namespace pellora::backend
