// The event-driven relay under load and with clients that misbehave: many streams at once, a
// client that stops reading, and a client that leaves while the upstream is silent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend/base/log.h"
#include "tests/backend/backend_test_env.h"
#include "tests/backend/chat_harness.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/h2_upstream.h"

namespace pellora::backend {
namespace {

using chat_testing::count_records;
using namespace std::chrono_literals;
using chat_testing::chat_body;
using chat_testing::ChatHarness;
using chat_testing::connect_loopback;
using chat_testing::stream_request;
using chat_testing::wait_until;
using test_support::FakeUpstream;
using test_support::H2Upstream;
using test_support::Reply;
using test_support::StreamEnd;
using test_support::StreamScript;

// A backend that reaches `upstream` over HTTPS and trusts its certificate.
Settings settings_for(const H2Upstream& upstream) {
  Settings settings;
  settings.openai_api_key = "sk-h2-relay-test";
  settings.openai_base_url = upstream.base_url();
  settings.upstream_ca_file = upstream.ca_file();
  settings.max_requests_per_minute = 100000;
  return settings;
}

ServerOptions loops(int io_threads) {
  ServerOptions options;
  options.io_threads = io_threads;
  return options;
}

// Many streams read side by side on one thread with poll(), so the test needs no thread per
// stream.
class StreamCrowd {
 public:
  StreamCrowd(int port, int count, const std::string& body) {
    const std::string request = stream_request(body);
    for (int i = 0; i < count; ++i) {
      const int fd = connect_loopback(port);
      if (fd < 0) break;
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      _streams.push_back({fd, {}, false});
    }
  }
  ~StreamCrowd() {
    for (auto& s : _streams) {
      if (s.fd >= 0) ::close(s.fd);
    }
  }
  std::size_t size() const { return _streams.size(); }

  // Reads until every stream's bytes contain `needle`; false when `limit` passes first.
  bool read_until_all(const std::string& needle, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pollfd> watched;
    std::vector<Stream*> owners;  // the stream of each watched descriptor
    char buffer[4096];
    for (;;) {
      watched.clear();
      owners.clear();
      for (auto& s : _streams) {
        if (s.received.find(needle) == std::string::npos && !s.ended) {
          watched.push_back({s.fd, POLLIN, 0});
          owners.push_back(&s);
        }
      }
      if (watched.empty()) return all_have(needle);
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (::poll(watched.data(), watched.size(), 100) < 0) return false;
      for (std::size_t i = 0; i < watched.size(); ++i) {
        if (!watched[i].revents) continue;
        Stream& s = *owners[i];
        const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
        if (n > 0) s.received.append(buffer, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) s.ended = true;
      }
    }
  }

 private:
  struct Stream {
    int fd;
    std::string received;
    bool ended;
  };
  bool all_have(const std::string& needle) const {
    for (const auto& s : _streams) {
      if (s.received.find(needle) == std::string::npos) return false;
    }
    return true;
  }
  std::vector<Stream> _streams;
};

// A thousand streams are open at once (each held by the upstream after its first delta), /health
// still answers meanwhile, and every stream then finishes with its done line.
TEST(RelayLoad, AThousandStreamsAtOnceAllFinishAndHealthAnswersMeanwhile) {
  constexpr int STREAMS = 1000;
  // On two busy cores a thousand upstream connections can wait seconds for their request.
  FakeUpstream fake("sk-fake-upstream-test-key-0042", STREAMS + 16, 30s);
  fake.set_default(Reply::stream({.deltas = {"first", "second"}, .hold_after_deltas = 1}));
  Settings settings;
  settings.openai_api_key = fake.api_key();
  settings.openai_base_url = fake.base_url();
  settings.max_requests_per_minute = 100000;
  ServerOptions options;
  options.io_threads = 2;
  testing::RunningServer server(settings, options);

  StreamCrowd crowd(server.port(), STREAMS, chat_body().dump());
  ASSERT_EQ(crowd.size(), static_cast<std::size_t>(STREAMS));
  ASSERT_TRUE(crowd.read_until_all("\"delta\": \"first\"", 60s));
  ASSERT_TRUE(fake.wait_for_requests(STREAMS));

  auto health = server.client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  fake.release_stalls();
  EXPECT_TRUE(crowd.read_until_all("\"type\": \"done\"", 60s));
  EXPECT_TRUE(fake.wait_for_finished_streams(STREAMS, 30s));
}

// The same over HTTPS with HTTP/2, as the real service is reached: a thousand streams share a few
// connections per loop (the stand-in allows 100 streams on each), all finish, and /health
// answers meanwhile.
TEST(RelayLoad, AThousandHttp2StreamsShareAFewConnectionsAndAllFinish) {
  constexpr int STREAMS = 1000;
  H2Upstream upstream({.deltas = 3, .gap = 300ms, .max_concurrent_streams = 100});
  testing::RunningServer server(settings_for(upstream), loops(2));

  StreamCrowd crowd(server.port(), STREAMS, chat_body().dump());
  ASSERT_EQ(crowd.size(), static_cast<std::size_t>(STREAMS));
  ASSERT_TRUE(crowd.read_until_all("\"delta\": \"d0\"", 60s));
  auto health = server.client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  EXPECT_TRUE(crowd.read_until_all("\"type\": \"done\"", 60s));
  EXPECT_EQ(upstream.answers(), STREAMS);
  // Two loops need at least ten connections between them; one per stream would be a thousand.
  EXPECT_GE(upstream.connections(), STREAMS / 100);
  EXPECT_LE(upstream.connections(), 60);
}

// Clients that leave, before their answer begins or in the middle of it, take only their own
// streams with them: the streams beside them on the same HTTP/2 connections arrive whole, and
// each left stream is reset at the service.
TEST(RelayDisconnect, ClientsLeavingSharedHttp2ConnectionsDoNotDisturbTheOthers) {
  constexpr int STREAMS = 300;
  constexpr int DELTAS = 30;
  H2Upstream upstream({.deltas = DELTAS, .gap = 30ms, .max_concurrent_streams = 50});
  testing::RunningServer server(settings_for(upstream), loops(1));

  auto clients = chat_testing::open_streams(server.port(), STREAMS);
  int left_mid_answer = 0;
  for (int i = 0; i < STREAMS; ++i) {
    if (i % 3 == 0) {
      clients[i]->close();  // before the answer begins
      continue;
    }
    ASSERT_TRUE(clients[i]->read_until("\"delta\": \"d0\"")) << i;
    if (i % 3 == 1) {
      clients[i]->close();
      ++left_mid_answer;
    }
  }
  const std::string last = "\"delta\": \"d" + std::to_string(DELTAS - 1) + "\"";
  for (int i = 2; i < STREAMS; i += 3) {
    ASSERT_TRUE(clients[i]->read_until("\"type\": \"done\"")) << i;
    EXPECT_NE(clients[i]->received().find(last), std::string::npos) << i;
    EXPECT_EQ(clients[i]->received().find("\"type\": \"error\""), std::string::npos) << i;
  }
  EXPECT_TRUE(wait_until([&] { return upstream.resets() >= left_mid_answer; }, 10s))
      << upstream.resets();
  EXPECT_EQ(upstream.completed_streams(), STREAMS / 3);
}

// A client that stops reading: the backend holds the upstream instead of buffering the answer,
// and drops the client once it has taken nothing for the silence limit; the upstream transfer
// ends with it.
TEST(RelayBackPressure, AClientThatStopsReadingHoldsTheUpstreamAndIsDropped) {
  ScopedLogCapture logs;
  ServerOptions options;
  options.stream_silence_limit = 1s;
  ChatHarness h(Settings{}, true, options);
  StreamScript script;
  constexpr std::size_t DELTAS = 2000;
  constexpr std::size_t DELTA_BYTES = 16 * 1024;
  for (std::size_t i = 0; i < DELTAS; ++i) script.deltas.push_back(std::string(DELTA_BYTES, 'x'));
  h.fake.push(Reply::stream(script));
  const std::size_t answer_bytes = DELTAS * DELTA_BYTES;

  const int fd = connect_loopback(h.server->port(), 16 * 1024);
  ASSERT_GE(fd, 0);
  const std::string request = stream_request(chat_body().dump());
  ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
  // Take the head of the answer, then read nothing more.
  char head[1024];
  ASSERT_GT(::recv(fd, head, sizeof head, 0), 0);

  ASSERT_TRUE(h.fake.wait_for_finished_streams(1, 60s));
  const auto upstream = h.fake.stream_logs().at(0);
  EXPECT_TRUE(upstream.client_gone) << "the upstream transfer was not aborted";
  // The answer was never pulled through whole: what left the upstream is bounded by the socket
  // buffers on the way, not by the answer's size.
  EXPECT_LT(upstream.bytes_written, answer_bytes / 2);
  ASSERT_TRUE(wait_until(
      [&] { return count_records(logs, " INFO Client disconnected from stream") == 1; }));
  EXPECT_EQ(count_records(logs, "ERROR"), 0) << logs.text();

  // The rest of what reaches the client ends without a done line.
  std::string rest;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    rest.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(rest.find("\"type\": \"done\""), std::string::npos);
  ::close(fd);
  EXPECT_TRUE(h.healthy());
}

// A client that leaves while the upstream sends nothing: the backend notices on the client's
// own socket within a second and aborts the upstream transfer, which the upstream sees.
TEST(RelayDisconnect, AClientLeavingWhileTheUpstreamIsSilentEndsTheUpstreamTransfer) {
  ScopedLogCapture logs;
  ChatHarness h;
  StreamScript script;
  script.deltas = {"first"};
  script.end = StreamEnd::stall;
  script.stall_probe = 20ms;
  h.fake.push(Reply::stream(script));

  chat_testing::RawStreamClient client(h.server->port(), chat_body().dump());
  ASSERT_TRUE(client.read_until("\"delta\": \"first\""));
  const auto left = std::chrono::steady_clock::now();
  client.close();

  ASSERT_TRUE(wait_until([&] { return h.fake.stream_logs().at(0).client_gone; }, 10s));
  const auto upstream_ended = std::chrono::steady_clock::now() - left;
  ASSERT_TRUE(
      wait_until([&] { return count_records(logs, "Client disconnected from stream") == 1; }));
  EXPECT_LT(upstream_ended, 1s) << "the upstream transfer outlived the client";
  EXPECT_EQ(h.fake.stream_logs().at(0).deltas_written, 1u);
  EXPECT_EQ(count_records(logs, "ERROR"), 0) << logs.text();
  EXPECT_TRUE(h.healthy());
}

}  // namespace
}  // namespace pellora::backend
