#pragma once
// The rate-limit windows in Redis (PELLORA_REDIS_URL), shared by every instance that uses the
// same server: one server-side script per request prunes, counts and records atomically, with
// Redis's own clock, and lets each key expire a second after its window.
//
// Threads: rate_limit() is called from many threads; each call borrows one connection from a
// small pool (_pool_lock guards the pool only, never across I/O). A failing Redis gives 503
// REDIS_UNAVAILABLE_DETAIL, one WARNING per burst of failures, and a new connection on a later
// request once the retry pause has passed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/base/redis_url.h"
#include "backend/limits/rate_limiter.h"

namespace pellora::backend {

inline constexpr const char* REDIS_UNAVAILABLE_DETAIL =
    "The rate limiter is unavailable. Please retry shortly.";

struct RedisLimiterOptions {
  std::chrono::milliseconds connect_timeout{500};
  std::chrono::milliseconds command_timeout{1000};
  // After a failure, requests answer 503 at once for this long before a reconnect is tried.
  std::chrono::milliseconds retry_pause{250};
  std::string key_prefix = "pellora:rate:";
};

class RedisRateLimiter : public RequestLimiter {
 public:
  RedisRateLimiter(RedisUrl url, int max_requests_per_minute, RedisLimiterOptions options = {});
  ~RedisRateLimiter() override;
  RedisRateLimiter(const RedisRateLimiter&) = delete;
  RedisRateLimiter& operator=(const RedisRateLimiter&) = delete;

  void rate_limit(const std::string& client_id) override;
  bool may_block() const override { return true; }
  // A connection of the loop's own, driven by the loop (RedisLoopLimiter).
  std::unique_ptr<LoopLimiter> for_loop(boost::asio::io_context& io) override;
  // A PING on a pooled or new connection; a failure counts as any other (503s, one WARNING).
  void check_health() override;

  // The script's text (for tests that run it by hand).
  static const char* window_script();

  // What the loop limiters share with this one: where Redis is, the script, the members and
  // whether Redis is failing (one warning per burst of failures, across every loop).
  const RedisUrl& url() const { return _url; }
  const RedisLimiterOptions& options() const { return _options; }
  int max_requests() const { return _max_requests; }
  const std::string& script_sha() const { return _script_sha; }
  std::string next_member();
  // True within the pause after a failure: requests are refused at once meanwhile.
  bool pausing();
  // Records a failure (the warning of a new burst, the pause) without throwing.
  void note_failure(const std::string& failure);
  void note_recovered();

 private:
  class Connection;
  enum class Outcome { passed, refused, failed };

  std::unique_ptr<Connection> _borrow(bool* reused, std::string* failure);
  void _give_back(std::unique_ptr<Connection> connection);
  Outcome _run_script(Connection& connection, const std::string& key, std::string* failure);
  [[noreturn]] void _fail(const std::string& failure);

  RedisUrl _url;
  int _max_requests;
  RedisLimiterOptions _options;
  std::string _script_sha;
  std::string _member_tag;  // makes every recorded request a distinct member across instances
  std::atomic<std::uint64_t> _member_counter{0};

  std::mutex _pool_lock;
  std::vector<std::unique_ptr<Connection>> _idle;
  std::chrono::steady_clock::time_point _retry_after{};
  bool _failing = false;
  // _failing, readable without the lock; set at first so the first answer marks Redis up.
  std::atomic<bool> _failing_hint{true};
};

}  // namespace pellora::backend
