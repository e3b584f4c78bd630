#pragma once
// The Redis rate-limit step on one I/O loop: hiredis's asynchronous API on the loop's own
// connection, its socket watched by the loop's reactor, so a guarded request never leaves its
// I/O thread to wait for Redis. The same script, windows and members as RedisRateLimiter, which
// it shares the failure state with. Used only from the loop's thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "backend/limits/rate_limiter.h"

struct redisAsyncContext;

namespace pellora::backend {

class RedisRateLimiter;

class RedisLoopLimiter final : public LoopLimiter {
 public:
  RedisLoopLimiter(boost::asio::io_context& io, RedisRateLimiter& shared);
  ~RedisLoopLimiter() override;
  RedisLoopLimiter(const RedisLoopLimiter&) = delete;
  RedisLoopLimiter& operator=(const RedisLoopLimiter&) = delete;

  void rate_limit(const std::string& client_id, Done done) override;
  void abandon() override;

 private:
  struct Link;
  struct Check {
    std::string key;
    std::string member;
    Done done;
    std::chrono::steady_clock::time_point deadline;
    bool sent_text = false;  // EVAL with the script's text after NOSCRIPT
  };
  friend struct RedisLoopHooks;

  bool connect(std::string* failure);
  void send(std::uint64_t id, Check& check);
  void on_reply(std::uint64_t id, void* reply);
  void on_setup_reply(void* reply, const char* what);
  // Answers every waiting check with 503 and lets the connection go (freeing it unless hiredis
  // is freeing it already).
  void fail_all(const std::string& failure, bool free_connection);
  void drop_connection();
  void arm_timer();
  void on_timer();

  boost::asio::io_context& _io;
  RedisRateLimiter& _shared;
  redisAsyncContext* _ac = nullptr;
  Link* _link = nullptr;  // the watched socket of _ac (it keeps itself until hiredis frees _ac)
  bool _going = false;          // _ac is being freed: no new commands on it
  std::map<std::uint64_t, Check> _checks;  // by id: the oldest first
  std::uint64_t _next_id = 0;
  boost::asio::steady_timer _timer;
  bool _timer_armed = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);  // for the timer's handler
};

}  // namespace pellora::backend
