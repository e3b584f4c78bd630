// Clients that hold a connection without finishing a request, and more clients than the server
// takes: against the real server on loopback, with deadlines made short through the settings.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/backend/backend_test_env.h"
#include "tests/backend/http/raw_client.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::RunningServer;
using Clock = std::chrono::steady_clock;

Settings short_deadlines() {
  Settings settings;
  settings.header_timeout = 300ms;
  settings.keepalive_timeout = 300ms;
  settings.body_min_bytes_per_second = 2000;
  return settings;
}

// Sends `piece` every `every` until the server closes or `limit` passes; true when it closed.
bool drip(RawClient& client, const std::string& piece, std::chrono::milliseconds every,
          std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (!client.send(piece)) return true;
    if (client.read_to_close(every)) return true;
  }
  return false;
}

TEST(SlowClients, DeadlinesTable) {
  struct Case {
    const char* name;
    std::function<bool(RawClient&)> act;  // true when the server closed in time
    int status;                           // 0: closed without an answer
  };
  const std::string head = "POST /clarify HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
  const std::vector<Case> cases = {
      {"a head dripped a byte at a time",
       [](RawClient& c) {
         c.send("GET /health HTTP/1.1\r\n");
         return drip(c, "X", 50ms, 3s);
       },
       408},
      {"a body dripped below the minimum rate",
       [&](RawClient& c) {
         c.send(head);
         return drip(c, std::string(10, ' '), 50ms, 3s);
       },
       408},
      {"a body that stops",
       [&](RawClient& c) {
         c.send(head + "{");
         return c.read_to_close(3s);
       },
       408},
      {"a connection that never sends", [](RawClient& c) { return c.read_to_close(3s); }, 0},
      {"a keep-alive connection left idle after its answer",
       [](RawClient& c) {
         c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
         return c.read_to_close(3s);
       },
       200},
  };
  RunningServer server(short_deadlines());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    const auto start = Clock::now();
    EXPECT_TRUE(c.act(client));
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_EQ(client.status(), c.status) << client.received().substr(0, 120);
    if (c.status == 408) {
      EXPECT_NE(client.received().find("Connection: close"), std::string::npos);
    }
  }
}

TEST(SlowClients, ABodyAtAnHonestRateIsNotCutOff) {
  RunningServer server(short_deadlines());
  RawClient client(server.port());
  // 6 KB over about 0.6 s: 10 KB/s, above the minimum, past the head's time.
  client.send(
      "POST /clarify HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 6002\r\n"
      "Content-Type: application/json\r\n\r\n[");
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    client.send(std::string(1000, ' '));
  }
  client.send("]");
  EXPECT_TRUE(client.read_to_close(5s));
  EXPECT_EQ(client.status(), 422);
}

TEST(SlowClients, ConnectionsAboveTheCapAreRefusedAtOnce) {
  Settings settings;
  settings.max_connections = 4;
  RunningServer server(settings);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port()));
    held.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(held.back()->read_until("\"token_required\": false}", 5s));
  }
  RawClient extra(server.port());
  EXPECT_TRUE(extra.read_to_close(2s));
  EXPECT_EQ(extra.status(), 503);
  // Its body is the one the length names, as every other refusal's.
  const std::string& refusal = extra.received();
  EXPECT_NE(refusal.find("Content-Length: 33\r\n"), std::string::npos) << refusal;
  EXPECT_EQ(refusal.substr(refusal.find("\r\n\r\n") + 4), R"({"detail": "Service Unavailable"})")
      << refusal;
  // The connections already open are still served.
  held[0]->clear();
  held[0]->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(held[0]->read_until("\"token_required\": false}", 5s));
  EXPECT_EQ(held[0]->status(), 200);
  // One leaves: a new one is taken again.
  held.pop_back();
  bool taken = false;
  for (int attempt = 0; attempt < 50 && !taken; ++attempt) {
    RawClient again(server.port());
    again.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    again.read_to_close(2s);
    taken = again.status() == 200;
    if (!taken) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace pellora::backend
