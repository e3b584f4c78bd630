/*
 * Decides each request with a Lua script that runs atomically in Redis, so processes sharing a
 * server and key prefix share each client's window. A call borrows a pooled or new connection,
 * runs the script and gives the connection back once a proper answer has come. Failures go through
 * note_failure(), which empties the pool and starts a pause during which new connections are
 * refused with 503; the next answer ends that state through note_recovered(). The pool and the
 * failure state share _pool_lock, which is not held during network calls.
 */
#include "backend/limits/redis_rate_limiter.h"

#include <hiredis/hiredis.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "backend/base/http_error.h"
#include "backend/base/log.h"
#include "backend/base/text.h"
#include "backend/limits/redis_reply_text.h"
#include "backend/limits/sigpipe_block.h"
#include "backend/metrics/metrics.h"

namespace pellora::backend {
namespace {

// KEYS[1] the client's window; ARGV: window in microseconds, limit, a unique member.
// Scores are Redis's own clock in microseconds, so instances need not agree on the time.
// Numbers go out through %.0f: Lua would print them with 14 digits and lose the microseconds.
constexpr const char* WINDOW_SCRIPT = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local window = tonumber(ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', string.format('(%.0f', now - window))
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[2]) then
  return 0
end
redis.call('ZADD', KEYS[1], string.format('%.0f', now), ARGV[3])
redis.call('PEXPIRE', KEYS[1], string.format('%.0f', window / 1000 + 1000))
return 1
)lua";

// Splits into whole seconds and leftover microseconds: 1500 ms becomes 1 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

}  // namespace

// Owns one hiredis context and frees it on destruction, which closes the socket.
class RedisRateLimiter::Connection {
 public:
  explicit Connection(redisContext* c) : _c(c) {}
  ~Connection() { redisFree(_c); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  redisContext* get() { return _c; }
  // Describes a broken connection. An error reply from the server is different: it arrives as a
  // normal reply and leaves errstr empty.
  std::string io_failure() const {
    return _c->errstr[0] != '\0' ? std::string(_c->errstr) : std::string("connection lost");
  }
  // Returns null when the connection fails. The argument pointers refer into `args`, which lives
  // until the call returns; explicit lengths let arguments hold any bytes, including zeros.
  Reply command(std::vector<std::string> args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    // Must stay in scope across the call, where hiredis writes to the socket: a write to a closed
    // one can raise SIGPIPE.
    SigpipeBlock block;
    return Reply(static_cast<redisReply*>(
        redisCommandArgv(_c, static_cast<int>(argv.size()), argv.data(), lengths.data())));
  }

 private:
  redisContext* _c;
};

const char* RedisRateLimiter::window_script() {
  return WINDOW_SCRIPT;
}

RedisRateLimiter::RedisRateLimiter(RedisUrl url, int max_requests_per_minute,
                                   RedisLimiterOptions options)
    : _url(std::move(url)), _max_requests(max_requests_per_minute), _options(std::move(options)) {
  // EVALSHA names a script by the SHA-1 of its exact text, so the digest is computed from the same
  // constant that EVAL sends.
  unsigned char digest[SHA_DIGEST_LENGTH];
  const std::string script = WINDOW_SCRIPT;
  SHA1(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  _script_sha = hex(digest, sizeof digest);
  // The tag keeps members from different processes apart. If no random bytes are to be had, the
  // clock's count fills the array, lowest byte first.
  unsigned char random[8] = {};
  if (RAND_bytes(random, sizeof random) != 1) {
    const auto seed = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 8; ++i) random[i] = static_cast<unsigned char>(seed >> (8 * i));
  }
  _member_tag = hex(random, sizeof random) + "-" + std::to_string(::getpid());
}

RedisRateLimiter::~RedisRateLimiter() = default;

// Returns a connection ready for commands, or null with *failure set. It throws 503 during the
// pause. *reused tells the caller that the connection came from the pool and may have gone stale.
std::unique_ptr<RedisRateLimiter::Connection> RedisRateLimiter::_borrow(bool* reused,
                                                                        std::string* failure) {
  {
    std::lock_guard<std::mutex> guard(_pool_lock);
    if (!_idle.empty()) {
      auto c = std::move(_idle.back());
      _idle.pop_back();
      *reused = true;
      return c;
    }
    // Within the pause after a failure nothing is tried, and the pause is not extended, so
    // steady traffic still reaches the next attempt.
    if (_failing && std::chrono::steady_clock::now() < _retry_after) {
      throw HttpError(503, REDIS_UNAVAILABLE_DETAIL);
    }
  }
  *reused = false;
  // The pool lock is released by now, so a slow connect does not hold up other threads.
  redisContext* raw = nullptr;
  {
    SigpipeBlock block;
    raw =
        redisConnectWithTimeout(_url.host.c_str(), _url.port, to_timeval(_options.connect_timeout));
  }
  if (raw == nullptr) {
    *failure = "out of memory";
    return nullptr;
  }
  // Wrapped before the error check, so that the early returns below free the context too.
  auto c = std::make_unique<Connection>(raw);
  if (raw->err != 0) {
    *failure = c->io_failure();
    return nullptr;
  }
  // Set before AUTH and SELECT so that they are bounded by the command timeout as well.
  redisSetTimeout(raw, to_timeval(_options.command_timeout));
  // AUTH comes before SELECT, because a server that requires a password refuses other commands
  // until then. Without a username, Redis takes the password for its default user.
  if (!_url.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!_url.username.empty()) auth.push_back(_url.username);
    auth.push_back(_url.password);
    const Reply r = c->command(std::move(auth));
    if (!r) {
      *failure = c->io_failure();
      return nullptr;
    }
    if (r->type == REDIS_REPLY_ERROR) {
      *failure = "AUTH refused: " + redis_reply_text(r.get());
      return nullptr;
    }
  }
  // A new connection starts in database 0. The selection lasts as long as the connection, so
  // pooled ones need no second SELECT.
  if (_url.database != 0) {
    const Reply r = c->command({"SELECT", std::to_string(_url.database)});
    if (!r) {
      *failure = c->io_failure();
      return nullptr;
    }
    if (r->type == REDIS_REPLY_ERROR) {
      *failure = "SELECT refused: " + redis_reply_text(r.get());
      return nullptr;
    }
  }
  return c;
}

// Only for connections whose last reply was read in full; a leftover reply would be taken by the
// next borrower as its own.
void RedisRateLimiter::_give_back(std::unique_ptr<Connection> connection) {
  std::lock_guard<std::mutex> guard(_pool_lock);
  // Connections beyond this are closed: the pool follows the usual, not the peak, load.
  if (_idle.size() < 32) _idle.push_back(std::move(connection));
}

RedisRateLimiter::Outcome RedisRateLimiter::_run_script(Connection& connection,
                                                        const std::string& key,
                                                        std::string* failure) {
  // The script works in microseconds: 60 seconds become 60000000.
  const std::string window_us = std::to_string(static_cast<long long>(RATE_WINDOW_SECONDS * 1e6));
  // One member serves both commands below, since a NOSCRIPT answer means nothing was recorded.
  const std::string member = next_member();
  Reply r = connection.command(
      {"EVALSHA", _script_sha, "1", key, window_us, std::to_string(_max_requests), member});
  if (r && r->type == REDIS_REPLY_ERROR &&
      std::string_view(r->str, r->len).starts_with("NOSCRIPT")) {
    // A restarted or flushed server: EVAL sends the text and caches it again.
    r = connection.command(
        {"EVAL", WINDOW_SCRIPT, "1", key, window_us, std::to_string(_max_requests), member});
  }
  if (!r) {
    *failure = connection.io_failure();
    return Outcome::failed;
  }
  // The script answers 1 when the request was recorded and 0 when the window is full; anything
  // else is a failure, not a refusal.
  if (r->type != REDIS_REPLY_INTEGER) {
    *failure = r->type == REDIS_REPLY_ERROR ? redis_reply_text(r.get()) : "unexpected reply";
    return Outcome::failed;
  }
  return r->integer == 1 ? Outcome::passed : Outcome::refused;
}

// Members must be unique: ZADD with an existing member only moves its score, and two requests
// would count as one.
std::string RedisRateLimiter::next_member() {
  return _member_tag + ":" + std::to_string(++_member_counter);
}

// The hint spares the lock while Redis is healthy; the decision itself is made on the guarded
// fields.
bool RedisRateLimiter::pausing() {
  if (!_failing_hint.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> guard(_pool_lock);
  return _failing && std::chrono::steady_clock::now() < _retry_after;
}

// Never returns normally. Callers rely on that when they use the connection after a null check
// that ends here.
void RedisRateLimiter::_fail(const std::string& failure) {
  note_failure(failure);
  throw HttpError(503, REDIS_UNAVAILABLE_DETAIL);
}

void RedisRateLimiter::note_failure(const std::string& failure) {
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(_pool_lock);
    // Connections made before the failure are most likely broken as well.
    _idle.clear();
    _retry_after = std::chrono::steady_clock::now() + _options.retry_pause;
    // Only the change from working to failing is logged; later failures just move the retry time.
    first = !_failing;
    _failing = true;
    _failing_hint.store(true, std::memory_order_relaxed);
  }
  set_redis_up(false);
  if (first) {
    log_warning("Rate limiter unavailable: Redis at " + _url.where() + " failed (" + failure +
                "); AI requests are refused until it answers again");
  }
}

void RedisRateLimiter::note_recovered() {
  // Every passed request comes here: no lock unless a failure was seen.
  if (!_failing_hint.load(std::memory_order_relaxed)) return;
  bool was_failing = false;
  {
    std::lock_guard<std::mutex> guard(_pool_lock);
    // Several threads may get past the hint together; the one that finds _failing still set writes
    // the log line.
    was_failing = _failing;
    _failing = false;
    _failing_hint.store(false, std::memory_order_relaxed);
  }
  set_redis_up(true);
  if (was_failing) log_info("Rate limiter: Redis at " + _url.where() + " answers again");
}

void RedisRateLimiter::rate_limit(const std::string& client_id) {
  const std::string key = _options.key_prefix + client_id;
  std::string failure;
  // A pooled connection may have been closed by a restart while idle: one fresh try then.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = false;
    auto connection = _borrow(&reused, &failure);
    if (!connection) _fail(failure);
    const Outcome outcome = _run_script(*connection, key, &failure);
    if (outcome == Outcome::failed) {
      // A set err means the connection itself broke. An error reply leaves it at zero and is not
      // retried, as a new connection would not change the answer.
      const bool io = connection->get()->err != 0;
      if (io && reused) continue;
      _fail(failure);
    }
    // A refusal is still a valid answer from Redis, so the connection is kept and recovery noted
    // before 429 is thrown.
    _give_back(std::move(connection));
    note_recovered();
    if (outcome == Outcome::refused) {
      count_rate_limit_refusal(RateLimit::requests);
      throw HttpError(429, RATE_LIMITED_DETAIL);
    }
    return;
  }
  // Reached when both attempts drew pooled connections and both were broken; _fail() then empties
  // the pool.
  _fail(failure);
}

// Takes the same path as a request but sends PING, which touches no client's window. During the
// pause _borrow() throws, so no new connection is tried; that exception is swallowed here too.
void RedisRateLimiter::check_health() {
  std::string failure;
  try {
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool reused = false;
      auto connection = _borrow(&reused, &failure);
      if (!connection) _fail(failure);
      const Reply r = connection->command({"PING"});
      if (!r || r->type == REDIS_REPLY_ERROR) {
        failure = r ? redis_reply_text(r.get()) : connection->io_failure();
        if (!r && reused) continue;  // closed while idle: one fresh try, as for a request
        _fail(failure);
      }
      _give_back(std::move(connection));
      note_recovered();
      return;
    }
    _fail(failure);
  } catch (const HttpError&) {
    // _fail has noted it; the scrape itself goes on.
  }
}

}  // namespace pellora::backend
