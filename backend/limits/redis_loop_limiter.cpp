#include "backend/limits/redis_loop_limiter.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "backend/base/http_error.h"
#include "backend/limits/redis_rate_limiter.h"
#include "backend/limits/redis_reply_text.h"
#include "backend/limits/sigpipe_block.h"
#include "backend/metrics/metrics.h"

namespace pellora::backend {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The socket of one hiredis context, as the loop's reactor watches it. It keeps itself (`keep`)
// until hiredis frees the context, and every wait holds it, so a context freed meanwhile
// (`closed`) is never touched again.
struct RedisLoopLimiter::Link {
  Link(asio::io_context& io, redisAsyncContext* context)
      : socket(io, context->c.fd), ac(context) {}
  asio::posix::stream_descriptor socket;
  redisAsyncContext* ac;
  RedisLoopLimiter* owner = nullptr;  // null once the owner let it go
  std::shared_ptr<Link> keep;
  bool want_read = false, want_write = false;
  bool reading = false, writing = false;
  bool closed = false;
};

struct RedisLoopHooks {
  using Link = RedisLoopLimiter::Link;

  static void watch_read(const std::shared_ptr<Link>& link) {
    if (link->closed || !link->want_read || link->reading) return;
    link->reading = true;
    link->socket.async_wait(asio::posix::descriptor_base::wait_read,
                            [link](const boost::system::error_code& error) {
                              link->reading = false;
                              if (error || link->closed) return;
                              redisAsyncHandleRead(link->ac);  // may free the context
                              watch_read(link);
                            });
  }

  static void watch_write(const std::shared_ptr<Link>& link) {
    if (link->closed || !link->want_write || link->writing) return;
    link->writing = true;
    link->socket.async_wait(asio::posix::descriptor_base::wait_write,
                            [link](const boost::system::error_code& error) {
                              link->writing = false;
                              if (error || link->closed) return;
                              {
                                SigpipeBlock block;
                                redisAsyncHandleWrite(link->ac);  // may free the context
                              }
                              watch_write(link);
                            });
  }

  static void add_read(void* data) {
    auto* link = static_cast<Link*>(data);
    link->want_read = true;
    if (link->keep) watch_read(link->keep);
  }
  static void del_read(void* data) { static_cast<Link*>(data)->want_read = false; }
  static void add_write(void* data) {
    auto* link = static_cast<Link*>(data);
    link->want_write = true;
    if (link->keep) watch_write(link->keep);
  }
  static void del_write(void* data) { static_cast<Link*>(data)->want_write = false; }
  // The context is being freed: its descriptor is hiredis's to close.
  static void cleanup(void* data) {
    auto* link = static_cast<Link*>(data);
    const std::shared_ptr<Link> keep = std::move(link->keep);  // gone at the end of this
    link->closed = true;
    link->socket.release();  // cancels the waits; their handlers see `closed`
    if (RedisLoopLimiter* owner = link->owner; owner && owner->_link == link) {
      owner->_link = nullptr;
      owner->_ac = nullptr;
      owner->_going = false;
    }
  }

  static RedisLoopLimiter* owner_of(const redisAsyncContext* ac) {
    return static_cast<RedisLoopLimiter*>(ac->data);
  }
  static std::string error_of(const redisAsyncContext* ac, const char* otherwise) {
    return ac->errstr && ac->errstr[0] != '\0' ? std::string(ac->errstr) : std::string(otherwise);
  }
  static void on_connect(const redisAsyncContext* ac, int status) {
    RedisLoopLimiter* owner = owner_of(ac);
    // On failure hiredis frees the context after this.
    if (status != REDIS_OK && owner) owner->fail_all(error_of(ac, "connect failed"), false);
  }
  static void on_disconnect(const redisAsyncContext* ac, int status) {
    RedisLoopLimiter* owner = owner_of(ac);
    if (status == REDIS_OK || !owner) return;  // ours
    if (owner->_checks.empty()) {
      // Closed while idle (a restart): the next check connects again; nothing failed yet.
      owner->_going = true;
      const_cast<redisAsyncContext*>(ac)->data = nullptr;
      return;
    }
    owner->fail_all(error_of(ac, "connection lost"), false);
  }
  static void on_reply(redisAsyncContext* ac, void* reply, void* privdata) {
    RedisLoopLimiter* owner = owner_of(ac);
    if (!owner) return;
    owner->on_reply(reinterpret_cast<std::uintptr_t>(privdata), reply);
  }
  static void on_setup(redisAsyncContext* ac, void* reply, void* privdata) {
    RedisLoopLimiter* owner = owner_of(ac);
    if (!owner) return;
    owner->on_setup_reply(reply, static_cast<const char*>(privdata));
  }
};

// Defined here, beside the loop form it makes, so the blocking limiter needs nothing of it.
std::unique_ptr<LoopLimiter> RedisRateLimiter::for_loop(boost::asio::io_context& io) {
  return std::make_unique<RedisLoopLimiter>(io, *this);
}

RedisLoopLimiter::RedisLoopLimiter(asio::io_context& io, RedisRateLimiter& shared)
    : _io(io), _shared(shared), _timer(io) {}

RedisLoopLimiter::~RedisLoopLimiter() {
  *_alive = false;
  abandon();
}

void RedisLoopLimiter::abandon() {
  _checks.clear();
  _timer.cancel();
  drop_connection();
}

void RedisLoopLimiter::drop_connection() {
  if (!_ac) return;
  if (_going) {
    // hiredis is freeing it already: only forget it.
    if (_link) _link->owner = nullptr;
    _link = nullptr;
    _ac = nullptr;
    _going = false;
    return;
  }
  redisAsyncContext* ac = _ac;
  // No callback of ours runs for it from here on; inside a hiredis callback the free waits for
  // the callback's end, and cleanup() then lets go of the socket.
  ac->data = nullptr;
  if (_link) _link->owner = nullptr;
  _link = nullptr;
  _ac = nullptr;
  _going = false;
  redisAsyncFree(ac);
}

bool RedisLoopLimiter::connect(std::string* failure) {
  const RedisUrl& url = _shared.url();
  redisAsyncContext* ac = nullptr;
  {
    SigpipeBlock block;
    ac = redisAsyncConnect(url.host.c_str(), url.port);
  }
  if (!ac) {
    *failure = "out of memory";
    return false;
  }
  if (ac->err != 0) {
    *failure = ac->errstr[0] != '\0' ? ac->errstr : "connect failed";
    redisAsyncFree(ac);
    return false;
  }
  auto link = std::make_shared<Link>(_io, ac);
  link->owner = this;
  link->keep = link;
  _ac = ac;
  _link = link.get();
  _going = false;
  ac->data = this;
  ac->ev.data = _link;
  ac->ev.addRead = &RedisLoopHooks::add_read;
  ac->ev.delRead = &RedisLoopHooks::del_read;
  ac->ev.addWrite = &RedisLoopHooks::add_write;
  ac->ev.delWrite = &RedisLoopHooks::del_write;
  ac->ev.cleanup = &RedisLoopHooks::cleanup;
  redisAsyncSetConnectCallback(ac, &RedisLoopHooks::on_connect);
  redisAsyncSetDisconnectCallback(ac, &RedisLoopHooks::on_disconnect);
  // Sent ahead of the checks on the same connection, so they are answered first.
  if (!url.password.empty()) {
    std::vector<const char*> argv{"AUTH"};
    std::vector<std::size_t> lengths{4};
    if (!url.username.empty()) {
      argv.push_back(url.username.c_str());
      lengths.push_back(url.username.size());
    }
    argv.push_back(url.password.c_str());
    lengths.push_back(url.password.size());
    redisAsyncCommandArgv(ac, &RedisLoopHooks::on_setup, const_cast<char*>("AUTH"),
                          static_cast<int>(argv.size()), argv.data(), lengths.data());
  }
  if (url.database != 0) {
    const std::string db = std::to_string(url.database);
    const char* argv[] = {"SELECT", db.c_str()};
    const std::size_t lengths[] = {6, db.size()};
    redisAsyncCommandArgv(ac, &RedisLoopHooks::on_setup, const_cast<char*>("SELECT"), 2, argv,
                          lengths);
  }
  return true;
}

void RedisLoopLimiter::rate_limit(const std::string& client_id, Done done) {
  const RedisLimiterOptions& options = _shared.options();
  auto wait = options.command_timeout;
  if (!_ac || _going) {
    // Within the pause after a failure nothing is tried: refused at once.
    if (_shared.pausing()) {
      return done(std::make_exception_ptr(HttpError(503, REDIS_UNAVAILABLE_DETAIL)));
    }
    std::string failure;
    if (!connect(&failure)) {
      _shared.note_failure(failure);
      return done(std::make_exception_ptr(HttpError(503, REDIS_UNAVAILABLE_DETAIL)));
    }
    wait += options.connect_timeout;
  }
  const std::uint64_t id = ++_next_id;
  Check& check = _checks[id];
  check.key = options.key_prefix + client_id;
  check.member = _shared.next_member();
  check.done = std::move(done);
  check.deadline = Clock::now() + wait;
  send(id, check);
  arm_timer();
}

void RedisLoopLimiter::send(std::uint64_t id, Check& check) {
  static const std::string window_us =
      std::to_string(static_cast<long long>(RATE_WINDOW_SECONDS * 1e6));
  const std::string limit = std::to_string(_shared.max_requests());
  const std::string first = check.sent_text ? "EVAL" : "EVALSHA";
  const std::string script = check.sent_text ? RedisRateLimiter::window_script() : _shared.script_sha();
  const char* argv[] = {first.c_str(), script.c_str(),    "1",          check.key.c_str(),
                        window_us.c_str(), limit.c_str(), check.member.c_str()};
  const std::size_t lengths[] = {first.size(),     script.size(), 1,           check.key.size(),
                                 window_us.size(), limit.size(),  check.member.size()};
  if (redisAsyncCommandArgv(_ac, &RedisLoopHooks::on_reply,
                            reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)), 7, argv,
                            lengths) != REDIS_OK) {
    fail_all("the connection is closing", true);
  }
}

void RedisLoopLimiter::on_setup_reply(void* raw, const char* what) {
  const auto* reply = static_cast<const redisReply*>(raw);
  if (!reply) return;  // the connection went: its checks say so
  if (reply->type == REDIS_REPLY_ERROR) {
    fail_all(std::string(what) + " refused: " + redis_reply_text(reply), true);
  }
}

void RedisLoopLimiter::on_reply(std::uint64_t id, void* raw) {
  const auto* reply = static_cast<const redisReply*>(raw);
  const auto it = _checks.find(id);
  if (it == _checks.end()) return;
  if (!reply) {
    // The connection went (its context is being freed): every check on it fails.
    return fail_all(_ac ? RedisLoopHooks::error_of(_ac, "connection lost") : "connection lost",
                    false);
  }
  if (reply->type == REDIS_REPLY_ERROR && !it->second.sent_text &&
      std::string_view(reply->str, reply->len).starts_with("NOSCRIPT")) {
    // A restarted or flushed server: EVAL sends the text and caches it again.
    it->second.sent_text = true;
    return send(id, it->second);
  }
  if (reply->type != REDIS_REPLY_INTEGER) {
    return fail_all(reply->type == REDIS_REPLY_ERROR ? redis_reply_text(reply) : "unexpected reply",
                    true);
  }
  Done done = std::move(it->second.done);
  _checks.erase(it);
  _shared.note_recovered();
  if (reply->integer == 1) return done(nullptr);
  count_rate_limit_refusal(RateLimit::requests);
  done(std::make_exception_ptr(HttpError(429, RATE_LIMITED_DETAIL)));
}

void RedisLoopLimiter::fail_all(const std::string& failure, bool free_connection) {
  _shared.note_failure(failure);
  auto checks = std::move(_checks);
  _checks.clear();
  if (free_connection) {
    drop_connection();
  } else if (_ac) {
    // hiredis is freeing it: nothing more of it reaches this limiter, and the next check
    // connects again.
    _ac->data = nullptr;
    _going = true;
  }
  for (auto& [id, check] : checks) {
    check.done(std::make_exception_ptr(HttpError(503, REDIS_UNAVAILABLE_DETAIL)));
  }
}

void RedisLoopLimiter::arm_timer() {
  if (_timer_armed || _checks.empty()) return;
  _timer_armed = true;
  _timer.expires_at(_checks.begin()->second.deadline);
  _timer.async_wait([this, alive = _alive](const boost::system::error_code& error) {
    if (!*alive) return;
    _timer_armed = false;
    if (error) return;
    on_timer();
  });
}

void RedisLoopLimiter::on_timer() {
  if (_checks.empty()) return;
  if (Clock::now() >= _checks.begin()->second.deadline) {
    // A Redis that does not answer in time is treated as away: every waiting check gets 503.
    return fail_all("no answer within " +
                        std::to_string(_shared.options().command_timeout.count()) + " ms",
                    true);
  }
  arm_timer();
}

}  // namespace pellora::backend
