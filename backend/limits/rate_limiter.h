#pragma once
// The rate-limit guard every AI route passes: a sliding 60-second window per client, kept in this
// process or (RedisRateLimiter) shared through Redis.
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace boost::asio {
class io_context;
}

namespace pellora::backend {

inline constexpr const char* RATE_LIMITED_DETAIL =
    "Too many requests. Try again in about one minute.";
inline constexpr double RATE_WINDOW_SECONDS = 60.0;

// The same guard on one I/O loop, for a limiter that asks another server: it waits without
// blocking the loop. Used only from the loop's thread.
class LoopLimiter {
 public:
  // Null when the request passes and is recorded, else the HttpError it is refused with.
  using Done = std::function<void(std::exception_ptr refusal)>;
  virtual ~LoopLimiter() = default;
  // `done` is called once, on the loop's thread (at once when the answer is known at once).
  virtual void rate_limit(const std::string& client_id, Done done) = 0;
  // Drops every waiting check without calling back (the server is stopping).
  virtual void abandon() = 0;
};

// The rate-limit guard: a sliding 60-second window per client. Called from many threads.
class RequestLimiter {
 public:
  virtual ~RequestLimiter() = default;
  // Throws HttpError 429 RATE_LIMITED_DETAIL when the client's window is full; otherwise
  // records the request. A limiter that cannot decide throws another HttpError (503).
  virtual void rate_limit(const std::string& client_id) = 0;
  // True when a call may wait on another server: callers keep it off I/O threads.
  virtual bool may_block() const { return false; }
  // The same windows, checked on `io` without blocking it; null when rate_limit() never
  // blocks (call it directly then).
  virtual std::unique_ptr<LoopLimiter> for_loop(boost::asio::io_context& /*io*/) {
    return nullptr;
  }
  // Asks the server behind the windows whether it answers, so its health is known without
  // traffic (a scrape, off the I/O threads); nothing for windows in memory.
  virtual void check_health() {}
};

// The windows in this process's memory.
class RateLimiter : public RequestLimiter {
 public:
  explicit RateLimiter(int max_requests_per_minute, std::function<double()> clock = {});
  void rate_limit(const std::string& client_id) override;
  // The window alone, for counts other than requests (failed token attempts): full() says
  // whether the client's window is full; add() records one event.
  bool full(const std::string& client_id);
  void add(const std::string& client_id);
  // Windows kept now (those that have emptied go at the next sweep, once a window's time).
  std::size_t windows();

 private:
  // Under _rate_lock: the client's window with its old entries gone; once a window's time,
  // every emptied window is removed, so memory follows the callers of the last minute.
  std::deque<double>& window(const std::string& client_id, double now);

  int max_requests_;
  std::function<double()> clock_;
  double _swept_at = 0;
  std::mutex _rate_lock;
  std::unordered_map<std::string, std::deque<double>> _rate_buckets;
};

}  // namespace pellora::backend
