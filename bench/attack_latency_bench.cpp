// What honest users see while the server is attacked: beside each attack of a hostile network
// (run by a few threads for some seconds against a real server on loopback, with a token set),
// an honest client streams answers from the fake upstream one after another and a probe asks
// for /health every 5 ms. Printed: p50 / p99 of the first delta of each honest stream and of
// /health, first without an attack, then beside each.
//
//   attack_latency_bench [SECONDS_PER_ATTACK [NAME_PART]]   (default 6 s, every attack)
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend/app/server.h"
#include "tests/backend/backend_test_env.h"
#include "tests/support/fake_upstream.h"

namespace {

using namespace pellora::backend;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* TOKEN = "bench-token-7f3a";
// Honest users come from an address of their own: the attacks' failed tokens count against
// theirs (127.0.0.1).
constexpr const char* HONEST_SOURCE = "127.0.0.5";

// A plain blocking connection from `source` (empty: any).
class Socket {
 public:
  Socket(int port, const char* source = nullptr) {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (source) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      ::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(_fd);
      // Marks the socket as unusable: ok() and send() then return false, and the destructor does
      // not close the descriptor a second time.
      _fd = -1;
    }
  }
  ~Socket() {
    if (_fd >= 0) ::close(_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool ok() const { return _fd >= 0; }
  // True only when the kernel took the whole string in one call; after a false the request may be
  // partly sent, so callers that go on open a new connection. MSG_NOSIGNAL turns a write to a
  // closed peer into an error instead of a SIGPIPE that would end the benchmark.
  bool send(const std::string& s) {
    return _fd >= 0 &&
           ::send(_fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until `needle` arrives (true), or the close or `limit` comes first.
  bool read_until(const std::string& needle, std::chrono::milliseconds limit) {
    // The limit becomes a fixed end time, so a peer that sends a byte now and then cannot stretch
    // the wait. Received bytes stay in _in afterwards: without clear() before the next request, an
    // old answer would satisfy the search at once.
    const auto end = Clock::now() + limit;
    while (_in.find(needle) == std::string::npos) {
      if (!read_some(end)) return false;
    }
    return true;
  }
  // Reads until `needle` has arrived `count` times (true), or the close or `limit` comes first.
  bool read_count(const std::string& needle, int count, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    int seen = 0;
    std::size_t from = 0;
    for (;;) {
      for (auto at = _in.find(needle, from); at != std::string::npos; at = _in.find(needle, from)) {
        ++seen;
        // Continues behind the last match, so none is counted twice. The unmatched rest is
        // searched again after each read, which finds a needle split between two reads, such as
        // "}" followed by "]}".
        from = at + needle.size();
      }
      if (seen >= count) return true;
      if (!read_some(end)) return false;
    }
  }
  void drain_to_close(std::chrono::milliseconds limit) {
    // The needle is text that no answer is expected to contain, so the read goes on until the peer
    // closes or the limit passes.
    while (read_until("\x01never", limit)) {
    }
  }
  void clear() { _in.clear(); }

 private:
  bool read_some(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // The remaining time is cut to whole milliseconds, so less than one counts as none.
    if (left.count() <= 0) return false;
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[16384];
    const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative value an error; callers see both, like a time-out,
    // as false.
    if (n <= 0) return false;
    _in.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int _fd = -1;
  std::string _in;
};

const std::string CHAT_BODY = R"({"messages": [{"role": "user", "content": "Hi"}]})";

// `extra` goes into the head unchanged, so each header line in it must bring its own "\r\n". With
// `close` left at true the server is asked to end the connection after its answer, which lets
// drain_to_close() return before its limit.
std::string post(const std::string& path, const std::string& body, bool close = true,
                 const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n" +
         "X-Pellora-Token: " + TOKEN + "\r\n" + extra + (close ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One flat object with n different keys: keys(2) gives {"k0":0,"k1":1}.
std::string keys(int n) {
  json body = json::object();
  for (int i = 0; i < n; ++i) body["k" + std::to_string(i)] = i;
  return body.dump();
}

std::string arrays_and_objects(std::size_t bytes) {
  json item = json::array();
  for (int i = 0; i < 100; ++i) item.push_back({{"a", std::string(80, 'x')}, {"b", i}});
  json body = json::object();
  // The size is measured by serialising the whole body again in each round, so the result is the
  // first body that reaches `bytes`. One item of 100 objects takes about 9.6 kB, so 9 MiB needs
  // nearly a thousand keys.
  for (std::size_t i = 0; body.dump().size() < bytes; ++i) body["x" + std::to_string(i)] = item;
  return body.dump();
}

struct Attack {
  const char* name;
  int threads;
  // Must come back soon after `stop` turns true, because main joins these threads before the next
  // attack. It may be empty only when `threads` is 0, as in the baseline, since no thread then
  // calls it.
  std::function<void(int port, const std::atomic<bool>& stop)> run;  // one thread's loop
};

// Works on its own copy, so the caller's samples keep their order. The rank is rounded down: for
// 100 samples, 0.99 * 99 = 98.01 picks index 98, the second largest. Without samples it returns 0,
// so a 0.00 in the table can mean that nothing was measured.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0, and the measuring loops then end without a sample.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 6;
  pellora::test_support::FakeUpstream fake("sk-fake-upstream-test-key-0042", 256);
  fake.set_default(pellora::test_support::Reply::stream({.deltas = {"Hel", "lo"}}));
  Settings settings;
  settings.openai_api_key = fake.api_key();
  settings.openai_base_url = fake.base_url();
  settings.backend_token = TOKEN;
  settings.max_requests_per_minute = 1000000;
  pellora::backend::testing::RunningServer server(settings);
  const int port = server.port();

  // The large bodies are made once, before the clock runs, and the attack lambdas hold references
  // to them. They have to stay in this scope for as long as `attacks` is used.
  const std::string big_keys = keys(80000);
  const std::string big_arrays = arrays_and_objects(9u << 20);
  const std::string bomb = std::string(200000, '[');
  const std::vector<Attack> attacks = {
      {"none (baseline)", 0, {}},
      {"heads declaring 30 GB", 4,
       [](int p, const std::atomic<bool>& stop) {
         while (!stop) {
           Socket s(p);
           // Sends a single body byte, "x", of the 30,000,000,000 announced, then waits for the
           // server to close or for 2 seconds.
           s.send("POST /chat/stream HTTP/1.1\r\nHost: x\r\nContent-Length: 30000000000\r\n\r\nx");
           s.drain_to_close(2s);
         }
       }},
      {"chunked body past the limit", 2,
       [](int p, const std::atomic<bool>& stop) {
         // The size line is hexadecimal and must agree with the data: 100000 is 0x100000, or
         // 1,048,576 blanks. The closing chunk of size zero is never sent, so the body has no end;
         // the inner loop stops when a send fails or the attack is over.
         const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
         while (!stop) {
           Socket s(p);
           s.send("POST /chat/stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
           while (!stop && s.send(chunk)) {
           }
         }
       }},
      {"80,000-key bodies (422)", 4,
       [&](int p, const std::atomic<bool>& stop) {
         httplib::Client c("127.0.0.1", p);
         c.set_keep_alive(true);
         c.set_tcp_nodelay(true);
         while (!stop) c.Post("/chat/stream", big_keys, "application/json");
       }},
      {"9 MB of arrays and objects (422)", 4,
       [&](int p, const std::atomic<bool>& stop) {
         httplib::Client c("127.0.0.1", p);
         c.set_keep_alive(true);
         c.set_tcp_nodelay(true);
         while (!stop) c.Post("/chat/stream", big_arrays, "application/json");
       }},
      {"nesting bombs", 4,
       [&](int p, const std::atomic<bool>& stop) {
         while (!stop) {
           Socket s(p);
           s.send(post("/chat/stream", bomb));
           s.drain_to_close(2s);
         }
       }},
      {"smuggling heads (CL + TE)", 4,
       [](int p, const std::atomic<bool>& stop) {
         while (!stop) {
           Socket s(p);
           // The two headers disagree on where the body ends. Content-Length 4 covers "0\r\n\r"
           // and leaves "\n" over, while chunked coding takes all five bytes as an empty body.
           s.send(
               "POST /clarify HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: "
               "chunked\r\n\r\n0\r\n\r\n");
           s.drain_to_close(2s);
         }
       }},
      {"1,000 dripping connections", 4,
       [](int p, const std::atomic<bool>& stop) {
         std::vector<std::unique_ptr<Socket>> held;
         // 250 connections in each of the 4 threads make the 1,000. The blank line that would end
         // the head is never sent, so every request stays incomplete.
         for (int i = 0; i < 250; ++i) {
           held.push_back(std::make_unique<Socket>(p));
           held.back()->send("GET /health HTTP/1.1\r\n");
         }
         while (!stop) {
           for (auto& s : held) {
             // Adds one byte a second to each head. A failed send shows that the server has
             // dropped the connection, and a new one takes its place, which keeps the number up.
             if (!s->send("X")) {
               s = std::make_unique<Socket>(p);
               s->send("GET /health HTTP/1.1\r\n");
             }
           }
           std::this_thread::sleep_for(1s);
         }
       }},
      {"new connections, closed at once", 4,
       [](int p, const std::atomic<bool>& stop) {
         while (!stop) Socket s(p);
       }},
      {"pipelined keep-alive requests", 4,
       [](int p, const std::atomic<bool>& stop) {
         // A hundred requests go out in one write without waiting for answers in between. The loop
         // then counts "}]}" as the end of one answer each and sends the next batch only after the
         // hundredth; fewer within 5 seconds, or a close, leads to a new connection.
         std::string batch;
         for (int i = 0; i < 100; ++i) {
           batch += std::string("GET /models HTTP/1.1\r\nHost: x\r\nX-Pellora-Token: ") + TOKEN +
                    "\r\n\r\n";
         }
         auto s = std::make_unique<Socket>(p);
         while (!stop) {
           s->clear();
           if (!s->send(batch) || !s->read_count("}]}", 100, 5s)) s = std::make_unique<Socket>(p);
         }
       }},
      {"token guessing", 4,
       [](int p, const std::atomic<bool>& stop) {
         auto s = std::make_unique<Socket>(p);
         // The counter makes each guess of a thread a different token. Guesses share a connection
         // for as long as the server keeps it open.
         for (long i = 0; !stop; ++i) {
           s->clear();
           if (!s->send("GET /health HTTP/1.1\r\nHost: x\r\nX-Pellora-Token: guess-" +
                        std::to_string(i) + "\r\n\r\n") ||
               !s->read_until("}", 5s)) {
             s = std::make_unique<Socket>(p);
           }
         }
       }},
  };

  std::printf("%-34s %22s %22s\n", "attack (threads)", "first delta p50 / p99",
              "/health p50 / p99");
  const char* only = argc > 2 ? argv[2] : nullptr;  // run the attacks whose name has this
  for (const auto& attack : attacks) {
    // The name part is matched anywhere in the name, with upper and lower case distinct. The
    // baseline has no threads and is therefore run with any filter, so there is something to
    // compare with.
    if (only && attack.threads > 0 && std::string(attack.name).find(only) == std::string::npos) {
      continue;
    }
    // New for each attack. The threads hold it by reference, so they must be joined before this
    // round of the loop ends.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < attack.threads; ++i) {
      threads.emplace_back([&] { attack.run(port, stop); });
    }
    std::this_thread::sleep_for(500ms);  // the attack under way first
    std::vector<double> first_delta_ms, health_ms;
    int failed_streams = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    // Only this thread writes health_ms, and main reads it after the join, so it needs no lock.
    std::thread probe([&] {
      auto s = std::make_unique<Socket>(port, HONEST_SOURCE);
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        s->clear();
        const bool ok =
            s->send(std::string("GET /health HTTP/1.1\r\nHost: x\r\nX-Pellora-Token: ") + TOKEN +
                    "\r\n\r\n") &&
            s->read_until("\"token_required\": true}", 10s);
        if (ok) {
          // Only answered probes become samples. One that fails or takes more than 10 seconds
          // lowers the printed probe count but does not raise the percentiles, so read the two
          // together.
          health_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        } else {
          s = std::make_unique<Socket>(port, HONEST_SOURCE);
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    while (Clock::now() < end) {
      // Connecting comes before the clock starts, so the figure runs from sending the request to
      // the first delta and leaves out the TCP handshake.
      Socket s(port, HONEST_SOURCE);
      const auto t0 = Clock::now();
      if (s.send(post("/chat/stream", CHAT_BODY)) && s.read_until("\"delta\"", 20s)) {
        first_delta_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // Reads to the end of the stream, so that honest streams follow one another and do not
        // overlap.
        s.read_until("\"done\"", 20s);
      } else {
        // A failed stream shows up in this count alone and adds nothing to the percentiles.
        ++failed_streams;
      }
      std::this_thread::sleep_for(20ms);
    }
    probe.join();
    // Set only after the streams and the probe have finished, so that the attack runs beside every
    // sample taken.
    stop = true;
    for (auto& t : threads) t.join();
    char label[64];
    std::snprintf(label, sizeof label, "%s (%d)", attack.name, attack.threads);
    std::printf("%-34s %9.2f / %8.2f ms %9.2f / %8.2f ms   (%zu streams, %d failed; %zu probes)\n",
                label, percentile(first_delta_ms, 0.5), percentile(first_delta_ms, 0.99),
                percentile(health_ms, 0.5), percentile(health_ms, 0.99), first_delta_ms.size(),
                failed_streams, health_ms.size());
    // Shows each row as soon as its attack is over, even when the output is redirected.
    std::fflush(stdout);
  }
  return 0;
}
