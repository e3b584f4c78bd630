/*
 * Starts real redis-server and haproxy programs on loopback ports and waits until they answer
 * before handing them to a test. Both constructors try up to five times with newly chosen ports
 * and throw when no attempt succeeds. Redis is reached through hiredis, with a new connection for
 * each command, and its readiness check uses that same route. HAProxy is observed through its CSV
 * statistics page: states() parses it, and both the constructor and wait_for_state() poll
 * states().
 */
#include "tests/support/service_processes.h"

#include <hiredis/hiredis.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/loopback_http.h"
#include "tests/support/ports.h"
#include "tests/support/wait_until.h"

namespace pellora::test_support {
namespace {

using namespace std::chrono_literals;

// Empty fields in the middle are kept, so "a,,b" gives three items and column positions hold. An
// empty line gives no items at all.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

}  // namespace

bool RedisProcess::available() {
  return !find_program("redis-server").empty();
}

RedisProcess::RedisProcess(std::filesystem::path folder, std::string password)
    : _folder(std::move(folder)), _password(std::move(password)) {
  // A port that was free may be taken before redis-server binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    _port = free_port();
    // start() reports failure by throwing; the exception is caught here so that the next attempt
    // can use another port.
    try {
      start();
      return;
    } catch (const std::runtime_error&) {
      _process.reset();
    }
  }
  throw std::runtime_error("redis-server did not start");
}

std::string RedisProcess::url() const {
  return "redis://" + (_password.empty() ? std::string() : ":" + _password + "@") +
         "127.0.0.1:" + std::to_string(_port) + "/0";
}

void RedisProcess::start() {
  // Uses the port already in _port, so url() stays valid over a stop() and a new start().
  // Snapshots and the append-only file are both off, so the data does not survive such a restart.
  std::vector<std::string> argv = {find_program("redis-server"),
                                   "--port",
                                   std::to_string(_port),
                                   "--bind",
                                   "127.0.0.1",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   _folder.string()};
  if (!_password.empty()) {
    argv.emplace_back("--requirepass");
    argv.push_back(_password);
  }
  // The counter gives each start its own log name, so the text searched for below cannot come from
  // an earlier start.
  _process =
      std::make_unique<ChildProcess>(argv, std::map<std::string, std::optional<std::string>>{},
                                     _folder / ("redis-" + std::to_string(++_starts) + ".log"));
  // A port taken by another test's redis-server would answer the ping too (same password):
  // ready only when this process says it listens.
  const auto ready = [this] {
    return _process->log().find("Ready to accept connections") != std::string::npos && ping();
  };
  // The wait ends on readiness or on the child's exit, so readiness is tested again, and then that
  // the child is still running.
  if (!wait_until([&] { return ready() || !_process->running(); }, 10s) || !ready() ||
      !_process->running()) {
    throw std::runtime_error("redis-server did not answer");
  }
}

void RedisProcess::stop() {
  // Makes a second stop(), or one after a failed start, harmless.
  if (!_process) return;
  _process->signal(SIGTERM);
  _process->wait(10s);
  _process.reset();
}

void RedisProcess::signal(int sig) const {
  if (_process) _process->signal(sig);
}

// Runs one command on a connection of its own. The result is empty when connecting, logging in or
// the command fails, and also when the reply is not an integer.
std::optional<long long> RedisProcess::integer(const std::vector<std::string>& command) const {
  redisContext* c = redisConnectWithTimeout("127.0.0.1", _port, timeval{1, 0});
  if (c == nullptr) return std::nullopt;
  std::optional<long long> out;
  // On a failed connection hiredis usually still returns a context, with err set; it has to be
  // freed like a good one, so the code runs on to redisFree().
  bool ok = c->err == 0;
  if (ok && !_password.empty()) {
    // hiredis treats the %s value as one argument, even when it contains spaces.
    auto* r = static_cast<redisReply*>(redisCommand(c, "AUTH %s", _password.c_str()));
    ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
    if (r) freeReplyObject(r);
  }
  if (ok) {
    // Passing lengths along with the pointers lets arguments hold spaces or zero bytes. The
    // pointers refer to the strings in command, which outlive the call.
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& a : command) {
      argv.push_back(a.c_str());
      lengths.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    if (r != nullptr && r->type == REDIS_REPLY_INTEGER) out = r->integer;
    if (r) freeReplyObject(r);
  }
  redisFree(c);
  return out;
}

// EXISTS replies with an integer, 0 for a missing key, so any such reply proves the server works.
// PING replies with a status string, which integer() would count as a failure.
bool RedisProcess::ping() const {
  return integer({"EXISTS", "pellora:ping"}).has_value();
}

bool HaproxyProcess::available() {
  return !find_program("haproxy").empty();
}

HaproxyProcess::HaproxyProcess(std::filesystem::path folder, const std::vector<int>& backend_ports,
                               const std::string& source_address) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    _port = free_port();
    _stats_port = free_port();
    std::ostringstream cfg;
    // Checks run every 100 ms, and with fall 1 and rise 1 a single result changes a server's
    // state, so tests see changes quickly. The source setting applies to forwarded requests as
    // well as checks, so backends see source_address as the peer; the client's address travels in
    // X-Forwarded-For. A request that meets a failed connection or an empty response is retried,
    // and redispatch lets it move to another server.
    cfg << "global\n"
           "  maxconn 1024\n"
           "defaults\n"
           "  mode http\n"
           "  timeout connect 1s\n"
           "  timeout client 30s\n"
           "  timeout server 30s\n"
           "  timeout check 1s\n"
           "  timeout http-request 10s\n"
           "  option forwardfor\n"
           "  retries 2\n"
           "  option redispatch 1\n"
           "  retry-on conn-failure empty-response\n"
           "frontend pellora\n"
           "  bind 127.0.0.1:"
        << _port
        << "\n"
           "  http-request deny deny_status 413 if { req.hdr_val(content-length) gt 116013112 }\n"
           "  default_backend instances\n"
           "backend instances\n"
           "  balance roundrobin\n"
           "  option httpchk GET /health\n"
           "  http-check expect status 200\n"
           "  default-server check inter 100ms fall 1 rise 1 source "
        << source_address << "\n";
    // Servers are named by position: ports 7001 and 7002 become b0 and b1, the names that states()
    // returns and wait_for_state() expects.
    for (std::size_t i = 0; i < backend_ports.size(); ++i) {
      cfg << "  server b" << i << " 127.0.0.1:" << backend_ports[i] << "\n";
    }
    // Named after its port: a statistics page of another test's balancer on that port is told
    // apart (states() is empty until this one's own answers).
    cfg << "listen stats_" << _stats_port << "\n"
           "  bind 127.0.0.1:"
        << _stats_port
        << "\n"
           "  stats enable\n"
           "  stats uri /stats\n";
    const auto cfg_path = folder / "haproxy.cfg";
    std::ofstream(cfg_path) << cfg.str();
    // With -db haproxy stays in the foreground, so running() and the log follow the process that
    // does the work.
    _process = std::make_unique<ChildProcess>(
        std::vector<std::string>{find_program("haproxy"), "-db", "-f", cfg_path.string()},
        std::map<std::string, std::optional<std::string>>{},
        folder / ("haproxy-" + std::to_string(attempt) + ".log"));
    const auto all_up = [&] {
      const auto s = states();
      // The size test keeps an empty map, as returned while the page does not answer, from passing
      // as all up.
      if (s.size() != backend_ports.size()) return false;
      for (const auto& [name, state] : s) {
        if (state != "UP") return false;
      }
      return true;
    };
    if (wait_until([&] { return all_up() || !_process->running(); }, 10s) && all_up() &&
        _process->running()) {
      return;
    }
    _process.reset();
  }
  throw std::runtime_error("haproxy did not start");
}

// Maps server name to state, such as "b0" to "UP". The map is empty when the page cannot be
// fetched or belongs to another balancer.
std::map<std::string, std::string> HaproxyProcess::states() const {
  std::map<std::string, std::string> out;
  const HttpReply reply = http_exchange("127.0.0.1", _stats_port, "GET", "/stats;csv", {}, {}, 2s);
  if (reply.status != 200) return out;
  std::stringstream lines(reply.body);
  std::string line;
  int status_column = -1;
  bool own = false;
  while (std::getline(lines, line)) {
    if (line.rfind("stats_" + std::to_string(_stats_port) + ",", 0) == 0) own = true;
    // The header line starts with "# "; removing those two characters makes its names line up with
    // the fields of the rows below. The status column is found by name, so its position does not
    // matter.
    if (line.rfind("# ", 0) == 0) {
      const auto names = split(line.substr(2), ',');
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == "status") status_column = static_cast<int>(i);
      }
      continue;
    }
    const auto fields = split(line, ',');
    // Skips rows that come before the header or are too short to have a status, which also makes
    // the indexing below valid.
    if (status_column < 0 || fields.size() <= static_cast<std::size_t>(status_column)) continue;
    // Only the servers of the "instances" backend count; its BACKEND row is a summary, and the
    // frontend and statistics rows are not servers.
    if (fields[0] != "instances" || fields[1] == "BACKEND" || fields[1] == "FRONTEND") continue;
    // "UP 1/2" while rising or "DOWN 1/2" while falling: the first word is the state.
    const auto words = split(fields[static_cast<std::size_t>(status_column)], ' ');
    out[fields[1]] = words.empty() ? std::string() : words.front();
  }
  if (!own) out.clear();
  return out;
}

// A server missing from the map counts as not there yet, so an unanswered statistics page prolongs
// the wait instead of ending it.
bool HaproxyProcess::wait_for_state(const std::string& server, const std::string& state,
                                    std::chrono::milliseconds limit) const {
  return wait_until(
      [&] {
        const auto s = states();
        const auto it = s.find(server);
        return it != s.end() && it->second == state;
      },
      limit);
}

}  // namespace pellora::test_support
