// The upstream reached as the real service is: HTTPS with HTTP/2. Once a loop has a connection,
// its new streams share it up to the server's stream limit; a certificate is checked against the
// configured CA file, and an untrusted one fails the stream with its error line.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/log.h"
#include "backend/upstream/openai_client.h"
#include "tests/backend/backend_test_env.h"
#include "tests/backend/chat_harness.h"
#include "tests/support/h2_upstream.h"
#include "tests/support/ports.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;
using chat_testing::chat_body;
using chat_testing::RawStreamClient;
using test_support::H2Upstream;

Settings settings_for(const H2Upstream& upstream, bool trust) {
  Settings settings;
  settings.openai_api_key = "sk-h2-upstream-test";
  settings.openai_base_url = upstream.base_url();
  if (trust) settings.upstream_ca_file = upstream.ca_file();
  settings.max_requests_per_minute = 100000;
  return settings;
}

bool localhost_is_loopback() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0) return false;
  bool loopback = false;
  for (addrinfo* at = found; at; at = at->ai_next) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
    loopback = loopback || address->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  ::freeaddrinfo(found);
  return loopback;
}

// Opens one stream and waits for its first delta (the loop's connection is up), then opens
// `count - 1` more at once; reads each to its end and returns what each received.
std::vector<std::string> stream_all(int port, int count, const std::string& end) {
  std::vector<std::unique_ptr<RawStreamClient>> clients;
  clients.push_back(std::make_unique<RawStreamClient>(port, chat_body().dump()));
  EXPECT_TRUE(clients.back()->read_until("\"delta\": \"d0\"")) << clients.back()->received();
  for (int i = 1; i < count; ++i) {
    clients.push_back(std::make_unique<RawStreamClient>(port, chat_body().dump()));
  }
  std::vector<std::string> received;
  for (auto& client : clients) {
    EXPECT_TRUE(client->read_until(end)) << client->received();
    received.push_back(client->received());
  }
  return received;
}

TEST(UpstreamTls, StreamsShareHttp2ConnectionsUpToTheServersLimit) {
  struct Case {
    const char* what;
    std::uint32_t stream_limit;
    int streams;
    int least_connections;
    int most_connections;
  } cases[] = {
      // Within the limit the streams need one connection.
      {"under the limit", 100, 60, 1, 1},
      // Past it more connections are opened, and no stream waits for another to end.
      {"over the limit", 8, 30, 4, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    H2Upstream upstream({.deltas = 3, .gap = 20ms, .max_concurrent_streams = c.stream_limit});
    ServerOptions options;
    options.io_threads = 1;
    testing::RunningServer server(settings_for(upstream, true), options);

    const auto received = stream_all(server.port(), c.streams, "\"type\": \"done\"");
    for (const auto& body : received) EXPECT_TRUE(chat_testing::has_deltas_in_order(body, 3));
    EXPECT_EQ(upstream.answers(), c.streams);
    EXPECT_GE(upstream.connections(), c.least_connections);
    EXPECT_LE(upstream.connections(), c.most_connections);
  }
}

TEST(UpstreamTls, AnUntrustedCertificateFailsTheStreamWithItsErrorLine) {
  ScopedLogCapture logs;
  H2Upstream upstream;
  testing::RunningServer server(settings_for(upstream, false));

  RawStreamClient client(server.port(), chat_body().dump());
  ASSERT_TRUE(client.read_until("\"type\": \"error\"")) << client.received();
  // The user reads why: the certificate check's own reason.
  ASSERT_TRUE(client.read_until("\"reason\": \"Certificate check failed: ")) << client.received();
  EXPECT_EQ(client.received().find("\"type\": \"done\""), std::string::npos);
  EXPECT_EQ(upstream.answers(), 0);
  EXPECT_NE(logs.text().find("certificate"), std::string::npos) << logs.text();
}

// A trusted certificate must also name the host the backend reached (here by a name it resolves):
// one for another name is refused like an untrusted one.
TEST(UpstreamTls, TheCertificateMustNameTheHostReached) {
  if (!localhost_is_loopback()) GTEST_SKIP() << "\"localhost\" does not resolve to 127.0.0.1 here";
  struct Case {
    const char* what;
    const char* certificate_names;
    bool streams;
  } cases[] = {
      {"the name reached", "DNS:localhost", true},
      {"only another address", "IP:127.0.0.1", false},
      {"another name", "DNS:service.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedLogCapture logs;
    H2Upstream upstream({.certificate_names = c.certificate_names});
    Settings settings = settings_for(upstream, true);
    settings.openai_base_url = "https://localhost:" + std::to_string(upstream.port()) + "/v1";
    testing::RunningServer server(settings);

    RawStreamClient client(server.port(), chat_body().dump());
    if (c.streams) {
      ASSERT_TRUE(client.read_until("\"type\": \"done\"")) << client.received();
      EXPECT_EQ(upstream.answers(), 1);
      continue;
    }
    ASSERT_TRUE(client.read_until("\"type\": \"error\"")) << client.received();
    EXPECT_EQ(client.received().find("\"type\": \"done\""), std::string::npos);
    EXPECT_EQ(upstream.answers(), 0);
    EXPECT_NE(logs.text().find("certificate"), std::string::npos) << logs.text();
  }
}

// An answer several flow-control windows long arrives whole: what the reader takes is given back
// to the service as it goes.
TEST(UpstreamTls, AnAnswerLongerThanTheStreamWindowArrivesWhole) {
  constexpr int DELTAS = 64;
  constexpr std::size_t DELTA_BYTES = 16 * 1024;
  H2Upstream upstream({.deltas = DELTAS, .gap = 0ms, .delta_text = [](int i) {
                         return std::string(DELTA_BYTES, static_cast<char>('a' + i % 26));
                       }});
  testing::RunningServer server(settings_for(upstream, true));

  RawStreamClient client(server.port(), chat_body().dump());
  ASSERT_TRUE(client.read_until("\"type\": \"done\"")) << client.received().size();
  std::size_t at = 0;
  for (int i = 0; i < DELTAS; ++i) {
    const std::string line =
        "\"delta\": \"" + std::string(DELTA_BYTES, static_cast<char>('a' + i % 26)) + "\"";
    at = client.received().find(line, at);
    ASSERT_NE(at, std::string::npos) << "delta " << i;
  }
  EXPECT_EQ(upstream.answers(), 1);
}

// A proxy set in the environment is the way to the service: streams do not go around it. Here
// the proxy is a port with nothing on it, so the stream fails and the service sees nothing.
TEST(UpstreamTls, AProxyInTheEnvironmentIsHonoured) {
  H2Upstream upstream;
  testing::ScopedEnv env;
  env.set("https_proxy", "http://127.0.0.1:" + std::to_string(test_support::free_port()));
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  testing::RunningServer server(settings_for(upstream, true));

  RawStreamClient client(server.port(), chat_body().dump());
  ASSERT_TRUE(client.read_until("\"type\": \"error\"")) << client.received();
  EXPECT_NE(client.received().find("APIConnectionError"), std::string::npos) << client.received();
  EXPECT_EQ(upstream.connections(), 0);
  EXPECT_EQ(upstream.answers(), 0);
}

// Over HTTP/2 a client that stops reading holds its upstream stream too: what the service sends
// is bounded by the stream's flow-control window and the buffers on the way, not by the answer,
// and the stuck client is dropped after the silence limit with its stream.
TEST(UpstreamTls, AClientThatStopsReadingHoldsItsHttp2Stream) {
  ScopedLogCapture logs;
  constexpr int DELTAS = 2000;
  constexpr std::size_t DELTA_BYTES = 16 * 1024;
  H2Upstream upstream({.deltas = DELTAS, .gap = 0ms, .delta_text = [](int) {
                         return std::string(DELTA_BYTES, 'x');
                       }});
  ServerOptions options;
  options.io_threads = 1;
  options.stream_silence_limit = 1s;
  testing::RunningServer server(settings_for(upstream, true), options);

  const int fd = chat_testing::connect_loopback(server.port(), 16 * 1024);
  ASSERT_GE(fd, 0);
  const std::string request = chat_testing::stream_request(chat_body().dump());
  ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
  char head[1024];
  ASSERT_GT(::recv(fd, head, sizeof head, 0), 0);

  ASSERT_TRUE(chat_testing::wait_until(
      [&] { return logs.text().find("Client disconnected from stream") != std::string::npos; },
      30s));
  const long long answer_bytes = static_cast<long long>(DELTAS) * DELTA_BYTES;
  EXPECT_LT(upstream.body_bytes_sent(), answer_bytes / 2);
  ::close(fd);
}

// The blocking calls (the clarifying questions) keep their thread's connection open: a thread's
// next call skips the TCP and TLS handshakes; another thread has a connection of its own.
TEST(UpstreamTls, BlockingCallsOnOneThreadReuseItsConnection) {
  H2Upstream upstream;
  OpenAIClientOptions options;
  options.api_key = "sk-h2-upstream-test";
  options.base_url = upstream.base_url();
  options.ca_file = upstream.ca_file();
  const OpenAIClient client(options);
  const auto text_of_one_call = [&] {
    std::string text;
    client.stream_response(nlohmann::json{{"model", "gpt-5.4-mini"}, {"input", "Hi"}},
                           [&](const nlohmann::ordered_json& event) {
                             if (event.value("type", "") == "response.output_text.delta") {
                               text += event["delta"].get<std::string>();
                             }
                             return true;
                           });
    return text;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text_of_one_call(), "d0d1d2");
  EXPECT_EQ(upstream.answers(), 3);
  EXPECT_EQ(upstream.connections(), 1);

  std::thread([&] { EXPECT_EQ(text_of_one_call(), "d0d1d2"); }).join();
  EXPECT_EQ(upstream.connections(), 2);
}

}  // namespace
}  // namespace pellora::backend
