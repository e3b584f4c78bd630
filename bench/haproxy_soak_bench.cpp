// A soak through the HAProxy set-up of docs/deploying.md (its text, with loopback ports put in)
// in front of three real pellora-backend processes: keep-alive clients and clients that open a
// connection per request ask, in turn, for an answer that names their own request (a 422 that
// echoes a unique "messages" value), /health and /models. Every answer is checked against its
// request; the counts are printed at the end.
//
//   haproxy_soak_bench [SECONDS]        (default 180; PELLORA_SOAK_SECONDS too)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/loopback_http.h"
#include "tests/support/ports.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using pellora::test_support::ChildProcess;
using Clock = std::chrono::steady_clock;

// One blocking connection; a request and its whole answer (Content-Length framed).
class Connection {
 public:
  // Both options are set before connecting, so they hold for the whole exchange. A failed connect
  // leaves _fd at -1, which ok() reports and the destructor skips.
  explicit Connection(int port) {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Five seconds and no microseconds: a recv that waits longer fails, more() returns false and
    // the request counts as broken, so a lost answer cannot hang a client thread.
    timeval tv{5, 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(_fd);
      _fd = -1;
    }
  }
  ~Connection() {
    if (_fd >= 0) ::close(_fd);
  }
  bool ok() const { return _fd >= 0; }

  // False when the connection broke before a whole answer came.
  bool exchange(const std::string& request, int& status, std::string& body) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole bench. A short send is treated as a break as well.
    if (::send(_fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return false;
    }
    std::size_t head_end;
    // The buffer is searched before anything is received, since bytes beyond the previous answer
    // may already be waiting in _in.
    while ((head_end = _in.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return false;
    }
    const std::string head = _in.substr(0, head_end);
    // Twelve characters are "HTTP/1.1 " (9) plus a three-digit status, so the atoi at offset 9 has
    // digits to read.
    if (head.size() < 12 || head.compare(0, 9, "HTTP/1.1 ") != 0) return false;
    status = std::atoi(head.c_str() + 9);
    // Only the all-lower-case and the capitalised spelling are matched. Both are 18 characters
    // long with the leading CRLF and the trailing space, which is why one offset serves for
    // either.
    const auto at = head.find("\r\ncontent-length: ") != std::string::npos
                        ? head.find("\r\ncontent-length: ")
                        : head.find("\r\nContent-Length: ");
    // Without a length the end of the body is unknown, so an answer framed in another way, such as
    // chunked, counts as broken.
    if (at == std::string::npos) return false;
    const std::size_t length = std::strtoul(head.c_str() + at + 18, nullptr, 10);
    // The 4 is the blank line's CRLF CRLF. With head_end 120 and a length of 15, the answer is
    // complete at 139 bytes.
    while (_in.size() < head_end + 4 + length) {
      if (!more()) return false;
    }
    body = _in.substr(head_end + 4, length);
    // Just this answer is removed, so the next exchange starts at its own status line. After a
    // false return the buffer may hold part of an answer, and the connection has to be replaced.
    _in.erase(0, head_end + 4 + length);
    return true;
  }

 private:
  bool more() {
    char buffer[16384];
    const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
    // Zero means the peer closed; a negative value is an error or the receive time-out. Callers
    // treat them alike.
    if (n <= 0) return false;
    _in.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  int _fd = -1;
  std::string _in;
};

// One instance is shared by all threads of a client group, hence the atomics. Once they have
// joined, asked equals right + wrong + broken.
struct Counts {
  std::atomic<long> asked{0}, right{0}, wrong{0}, broken{0};
};

// One request of kind `i % 3`; true when its answer came (right or wrong).
bool ask(Connection& c, long i, const std::string& id, bool close, Counts& counts) {
  std::string request;
  const int kind = static_cast<int>(i % 3);
  const std::string connection = close ? "Connection: close\r\n" : "";
  if (kind == 0) {
    // The id goes into the JSON unescaped, so callers must keep to ids without quotes or
    // backslashes.
    const std::string body = "{\"messages\": \"" + id + "\"}";
    request = "POST /chat/stream HTTP/1.1\r\nHost: soak\r\nContent-Type: application/json\r\n" +
              connection + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  } else {
    request = std::string("GET ") + (kind == 1 ? "/health" : "/models") +
              " HTTP/1.1\r\nHost: soak\r\n" + connection + "\r\n";
  }
  ++counts.asked;
  int status = 0;
  std::string body;
  if (!c.exchange(request, status, body)) {
    ++counts.broken;
    return false;
  }
  bool right = false;
  if (kind == 0) {
    // The quotes are part of the search: an answer for "soak-k1-10" must not pass as the one for
    // "soak-k1-1".
    right = status == 422 && body.find("\"" + id + "\"") != std::string::npos;
  } else if (kind == 1) {
    // This answer carries no id, so a mix-up shows by shape: it must have its own key and lack the
    // one that marks a /models answer. The /models check mirrors this.
    right = status == 200 && body.find("\"status\": \"ok\"") != std::string::npos &&
            body.find("\"models\"") == std::string::npos;
  } else {
    right = status == 200 && body.find("\"models\": [") != std::string::npos &&
            body.find("\"status\"") == std::string::npos;
  }
  if (right) {
    ++counts.right;
  } else {
    ++counts.wrong;
    std::fprintf(stderr, "wrong answer to %s: %d %s\n", id.c_str(), status,
                 body.substr(0, 200).c_str());
  }
  return true;
}

// The HAProxy block of docs/deploying.md, listening on `port` in front of `servers`.
std::string documented_haproxy(int port, const std::vector<int>& servers) {
  std::ifstream in(std::string(PELLORA_SOURCE_DIR) + "/docs/deploying.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  const auto section = doc.find("## HAProxy");
  // The opening fence must be a bare ``` line. When the heading is missing, section is npos and
  // this search finds nothing either, so the check below covers both, as well as an unreadable
  // file.
  const auto start = doc.find("```\n", section);
  const auto end = doc.find("```", start + 4);
  if (section == std::string::npos || start == std::string::npos || end == std::string::npos) {
    throw std::runtime_error("docs/deploying.md has no HAProxy example");
  }
  std::stringstream lines(doc.substr(start + 4, end - start - 4));
  std::string line, out;
  while (std::getline(lines, line)) {
    // Only the bind line and the server lines change; everything else is passed to HAProxy as
    // documented.
    if (line.find("bind :8000") != std::string::npos) {
      line = "  bind 127.0.0.1:" + std::to_string(port);
    } else if (line.find("  server b") == 0) {
      continue;
    }
    out += line + "\n";
  }
  // The servers are appended last, so the documented block has to end with the section that lists
  // them.
  for (std::size_t i = 0; i < servers.size(); ++i) {
    out += "  server b" + std::to_string(i + 1) + " 127.0.0.1:" + std::to_string(servers[i]) + "\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 180;
  if (const char* s = std::getenv("PELLORA_SOAK_SECONDS")) seconds = std::atoi(s);
  // The argument is read last and so wins over the environment variable.
  if (argc > 1) seconds = std::atoi(argv[1]);
  const std::string haproxy = pellora::test_support::find_program("haproxy");
  if (haproxy.empty()) {
    std::printf("haproxy is not installed (scripts/bootstrap installs it)\n");
    return 0;
  }
  char folder_template[] = "/tmp/pellora-soak-XXXXXX";
  const std::string folder = ::mkdtemp(folder_template);
  std::ofstream(folder + "/empty.env") << "";

  std::vector<std::unique_ptr<ChildProcess>> backends;
  std::vector<int> ports;
  for (int i = 0; i < 3; ++i) {
    const int port = pellora::test_support::free_port();
    backends.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{PELLORA_BACKEND_PROGRAM, "--port", std::to_string(port)},
        std::map<std::string, std::optional<std::string>>{
            {"PELLORA_ENV_FILE", folder + "/empty.env"},
            {"OPENAI_API_KEY", std::nullopt},
            {"PELLORA_BACKEND_TOKEN", std::nullopt},
            {"PELLORA_TRUSTED_PROXIES", "127.0.0.1"}},
        folder + "/backend-" + std::to_string(i) + ".log"));
    ports.push_back(port);
  }
  const int port = pellora::test_support::free_port();
  // The temporary stream closes at the end of this statement, so the configuration is on disk
  // before HAProxy starts.
  std::ofstream(folder + "/haproxy.cfg") << documented_haproxy(port, ports);
  // -db keeps HAProxy in the foreground, so the child process held here is the balancer itself.
  ChildProcess balancer({haproxy, "-db", "-f", folder + "/haproxy.cfg"}, {},
                        folder + "/haproxy.log");
  // Up when every instance answers through it (round robin: several in a row).
  int in_a_row = 0;
  pellora::test_support::wait_until(
      [&] {
        const auto r =
            pellora::test_support::http_exchange("127.0.0.1", port, "GET", "/health", {}, {}, 2s);
        // Six successes in a row are two rounds over three instances; any other status starts the
        // count again.
        in_a_row = r.status == 200 ? in_a_row + 1 : 0;
        return in_a_row >= 6;
      },
      20s);
  if (in_a_row < 6) {
    std::printf("the balancer did not come up; see %s\n", folder.c_str());
    return 1;
  }

  Counts keep_alive, fresh;
  std::atomic<long> reconnects{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  constexpr int KEEP_ALIVE_CLIENTS = 16;
  constexpr int NEW_CONNECTION_CLIENTS = 4;
  for (int c = 0; c < KEEP_ALIVE_CLIENTS; ++c) {
    // c is copied because the loop variable moves on; the rest is captured by reference, which the
    // join below makes valid.
    threads.emplace_back([&, c] {
      auto connection = std::make_unique<Connection>(port);
      // Starting at c staggers the kinds: client 0 begins with the POST, client 1 with /health,
      // client 2 with /models.
      for (long i = c; Clock::now() < end; ++i) {
        const std::string id = "soak-k" + std::to_string(c) + "-" + std::to_string(i);
        // A request that broke is counted and not repeated; the next turn uses a new id on a new
        // connection. A failed connect adds to reconnects but not to asked.
        if (!connection->ok() || !ask(*connection, i, id, false, keep_alive)) {
          ++reconnects;
          connection = std::make_unique<Connection>(port);
        }
        // Now and then a pause past the instances' keep-alive time-out, so the balancer's
        // reused connections meet the backend's idle close.
        if (i % 5000 == 4999) std::this_thread::sleep_for(5s);
      }
    });
  }
  for (int c = 0; c < NEW_CONNECTION_CLIENTS; ++c) {
    threads.emplace_back([&, c] {
      for (long i = c; Clock::now() < end; ++i) {
        Connection connection(port);
        const std::string id = "soak-n" + std::to_string(c) + "-" + std::to_string(i);
        // A connection that could not be opened is not counted anywhere. The result of ask is not
        // needed, as each turn opens its own connection.
        if (connection.ok()) ask(connection, i, id, true, fresh);
      }
    });
  }
  for (auto& t : threads) t.join();

  const auto line = [](const char* what, const Counts& c) {
    std::printf("%-26s asked %9ld   right %9ld   wrong %4ld   broken off %5ld\n", what,
                c.asked.load(), c.right.load(), c.wrong.load(), c.broken.load());
  };
  std::printf("HAProxy soak, %d s, 3 instances, the set-up of docs/deploying.md\n", seconds);
  // The client numbers in these labels are plain text and must change together with the two
  // constants above.
  line("keep-alive clients (16)", keep_alive);
  line("new-connection clients (4)", fresh);
  std::printf("%-26s %ld\n", "keep-alive reconnects", reconnects.load());
  for (auto& b : backends) {
    if (!b->running()) std::printf("an instance ended; its log: %s\n", folder.c_str());
  }
  // Only wrong answers fail the run; broken requests, reconnects and ended instances are just
  // printed.
  return keep_alive.wrong + fresh.wrong == 0 ? 0 : 1;
}
