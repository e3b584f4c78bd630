// A server that ends every connection with GOAWAY after a few requests: the streams it refused
// (REFUSED_STREAM, or above the GOAWAY's last stream) were never processed, so they are sent
// again without limit of retries, and the client learns to put no more than that many requests
// on one connection. Every stream completes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/upstream/h2_client.h"
#include "tests/support/h2_upstream.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;

struct Tally {
  int complete = 0;
  int failed = 0;
  std::string first_failure;
};

// Opens `count` exchanges at once on `client` and runs the loop until all ended. `opened`, when
// given, gets how many connections the client began for them before the loop ran.
Tally run_streams(boost::asio::io_context& io, H2Client& client,
                  const test_support::H2Upstream& upstream, int count, int* opened = nullptr) {
  const int before = client.connections();
  Tally tally;
  std::vector<std::shared_ptr<H2Exchange>> exchanges;
  const auto body = std::make_shared<const std::string>(R"({"model": "gpt-5.4-mini"})");
  for (int i = 0; i < count; ++i) {
    H2Request request;
    request.url = upstream.base_url() + "/responses";
    request.headers = {{"content-type", "application/json"}, {"accept", "text/event-stream"}};
    request.body = body;
    request.ca_file = upstream.ca_file();
    H2Handlers handlers;
    handlers.on_status = [](int) {};
    handlers.on_data = [](const char*, std::size_t size) { return size; };
    handlers.on_close = [&tally](const H2Outcome& outcome) {
      if (outcome.kind == H2Outcome::Kind::complete) {
        ++tally.complete;
      } else {
        if (tally.failed++ == 0) tally.first_failure = outcome.detail;
      }
    };
    exchanges.push_back(client.open(std::move(request), std::move(handlers)));
  }
  if (opened) *opened = client.connections() - before;
  io.restart();  // a loop that ran out of work earlier is stopped until restarted
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (tally.complete + tally.failed < count && std::chrono::steady_clock::now() < deadline) {
    io.run_for(50ms);
  }
  return tally;
}

Tally run_streams(const test_support::H2Upstream& upstream, int count) {
  boost::asio::io_context io;
  H2Client client(io);
  const Tally tally = run_streams(io, client, upstream, count);
  client.abandon_all();
  return tally;
}

TEST(H2ClientGoaway, EveryStreamCompletesAgainstAServerThatLeavesAfterTenRequests) {
  constexpr int STREAMS = 2000;
  constexpr int PER_CONNECTION = 10;
  test_support::H2Upstream upstream(
      {.deltas = 1, .gap = 1ms, .threads = 2, .goaway_after_streams = PER_CONNECTION});
  const auto started = std::chrono::steady_clock::now();
  const Tally tally = run_streams(upstream, STREAMS);
  EXPECT_EQ(tally.failed, 0) << tally.first_failure;
  EXPECT_EQ(tally.complete, STREAMS);
  EXPECT_EQ(upstream.completed_streams(), STREAMS);
  // Many connections were needed: the server left each after its first requests.
  EXPECT_GE(upstream.connections(), 20);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

}  // namespace
}  // namespace pellora::backend

namespace pellora::backend {
namespace {

// The limit a GOAWAY taught is kept for a while, then forgotten, so one early GOAWAY (a restart,
// a deploy) does not cap the process; a server that still limits teaches it again.
TEST(H2ClientGoaway, ALearntLimitLapsesAndIsLearntAgain) {
  constexpr int PER_CONNECTION = 10;
  constexpr int STREAMS = 50;
  test_support::H2Upstream upstream(
      {.deltas = 1, .gap = 1ms, .threads = 2, .goaway_after_streams = PER_CONNECTION});
  boost::asio::io_context io;
  H2Client client(io, 2s);

  struct Wave {
    const char* when;
    std::chrono::milliseconds pause_before;
    int connections_opened;  // at once, for STREAMS waiting streams
  };
  const Wave waves[] = {
      {"nothing learnt yet: one connection for the burst", 0ms, 1},
      {"learnt: a connection per ten streams", 0ms, STREAMS / PER_CONNECTION},
      {"lapsed: one connection again", 2500ms, 1},
      {"learnt again", 0ms, STREAMS / PER_CONNECTION},
  };
  for (const Wave& wave : waves) {
    SCOPED_TRACE(wave.when);
    std::this_thread::sleep_for(wave.pause_before);  // nothing is open meanwhile
    int opened = 0;
    const Tally tally = run_streams(io, client, upstream, STREAMS, &opened);
    EXPECT_EQ(opened, wave.connections_opened);
    EXPECT_EQ(tally.failed, 0) << tally.first_failure;
    EXPECT_EQ(tally.complete, STREAMS);
    // Each wave starts with no connection; what was learnt stays with the origin.
    client.abandon_all();
  }
}

}  // namespace
}  // namespace pellora::backend
