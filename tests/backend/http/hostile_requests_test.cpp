// Requests a hostile network sends, against the real server on loopback: heads that declare
// huge bodies, bodies past the limit, malformed framing, trailers posing as headers, HTTP/1.0
// streams, and busy keep-alive connections. After each, the server still answers.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/log.h"
#include "tests/backend/backend_test_env.h"
#include "tests/backend/chat_harness.h"
#include "tests/backend/http/raw_client.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;
using chat_testing::chat_body;
using testing::RawClient;
using testing::RunningServer;

// Small enough that a test can really send a body past it, 65,536 bytes, instead of only declaring
// one.
constexpr std::uint64_t SMALL_LIMIT = 64 * 1024;
// An array and not a pointer, so that sizeof counts past the NUL inside. The table takes sizeof
// minus one, which keeps that NUL and drops the terminator.
constexpr char NUL_HEAD[] = "GET /health HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n";

ServerOptions small_bodies() {
  ServerOptions options;
  options.max_body_bytes = SMALL_LIMIT;
  options.io_threads = 2;
  return options;
}

// `count` chunks of `size` bytes each, then the last chunk.
std::string chunks(std::size_t count, std::size_t size) {
  std::string out;
  char line[32];
  // Chunk sizes are hexadecimal: 1000 bytes are announced as "3e8".
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  for (std::size_t i = 0; i < count; ++i) out += line + std::string(size, 'a') + "\r\n";
  // A chunk of size zero ends the body, and the empty line after it says that there are no trailer
  // fields.
  return out + "0\r\n\r\n";
}

// Asks over a new connection, so the answer tells about the server as a whole and not about the
// connection a test has just spoiled.
bool health_answers(int port) {
  RawClient probe(port);
  probe.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  probe.read_to_close(5s);
  return probe.status() == 200;
}

TEST(HostileRequests, RefusedHeadsAndBodiesTable) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // Does not fit in 32 bits, so a length cut to that size would be misread.
  const std::string huge = std::to_string(30000000000ULL);
  // Size rows come on both sides of the framing: declared lengths must be refused from the head
  // alone, while chunked bodies have to be counted as they arrive. The many-chunk row sends 65 + 2
  // = 67 chunks of 1000 bytes, 67,000 in all, so the sum passes the limit though no single chunk
  // does. Twenty hex digits need 80 bits, more than a 64-bit size holds, and count as malformed
  // (400), not as too large (413). The transfer-encoding rows refuse requests whose body end could
  // be read in two ways.
  const std::vector<Case> cases = {
      {"a declared 30 GB body on any route, one byte sent",
       "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: " + huge + "\r\n\r\nx", 413},
      {"a declared 1 GiB body",
       "POST /chat/stream HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n{", 413},
      {"a declared body one byte past the limit",
       "POST /clarify HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(SMALL_LIMIT + 1) +
           "\r\n\r\n",
       413},
      {"one huge chunk",
       "POST /chat/stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunks(1, SMALL_LIMIT + 10),
       413},
      {"many small chunks past the limit",
       "POST /chat/stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunks(SMALL_LIMIT / 1000 + 2, 1000),
       413},
      {"a chunk size beyond any integer",
       "POST /chat/stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "ffffffffffffffffffff\r\n",
       400},
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", 400},
      {"HTTP/1.1 with two Hosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"an unknown Expect",
       "POST /clarify HTTP/1.1\r\nHost: x\r\nExpect: foo\r\nContent-Length: 2\r\n\r\n", 417},
      {"identity before a length",
       "POST /clarify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: "
       "2\r\n\r\n{}",
       400},
      {"identity after a length",
       "POST /clarify HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nTransfer-Encoding: "
       "identity\r\n\r\n{}",
       400},
      {"identity alone",
       "POST /clarify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n{}", 400},
      {"gzip then chunked",
       "POST /clarify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       400},
      {"chunked and a length",
       "POST /clarify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "5\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"two lengths",
       "POST /clarify HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       400},
      {"a head past 64 KiB",
       "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", 431},
      {"a NUL in a header", std::string(NUL_HEAD, sizeof NUL_HEAD - 1), 400},
  };
  // One server takes all rows, so damage done by one row would also show in those after it.
  RunningServer server(Settings{}, small_bodies());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each row, because every refusal ends the one it came on.
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.send(c.bytes);
    // The refusal comes without the rest of any body, and the connection ends.
    EXPECT_TRUE(client.read_to_close(5s));
    EXPECT_EQ(client.status(), c.status) << client.received().substr(0, 200);
    // The refusal has to announce the close: whatever is left of the body must not be read as a
    // next request.
    EXPECT_NE(client.received().find("Connection: close"), std::string::npos);
    EXPECT_TRUE(health_answers(server.port()));
  }
}

TEST(HostileRequests, BodiesWithinTheLimitStillPass) {
  RunningServer server(Settings{}, small_bodies());
  // A chunked body just under the limit reaches validation (422 for its text), as does one of
  // exactly the limit by its length.
  RawClient chunked(server.port());
  // 65,536 / 1000 - 1 gives 64 chunks, so 64,000 bytes of data.
  chunked.send("POST /chat/stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
               chunks(SMALL_LIMIT / 1000 - 1, 1000));
  // This request does not ask for a close, so the wait is for the end of the answer's head and not
  // for the end of the connection.
  EXPECT_TRUE(chunked.read_until("\r\n\r\n", 5s));
  EXPECT_EQ(chunked.status(), 422);
  RawClient exact(server.port());
  // The limit itself is allowed: 65,536 bytes pass here, while the table above has 65,537 refused.
  // Spaces alone are no JSON value, hence 422.
  exact.send("POST /chat/stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
             std::to_string(SMALL_LIMIT) + "\r\n\r\n" + std::string(SMALL_LIMIT, ' '));
  EXPECT_TRUE(exact.read_to_close(5s));
  EXPECT_EQ(exact.status(), 422);
}

TEST(HostileRequests, TheDefaultLimitFollowsTheAttachmentSettings) {
  Settings settings;
  const std::uint64_t by_default = max_request_body_bytes(settings);
  // Every attachment byte in Base64 fits, and so do 200 messages of 100,000 characters.
  EXPECT_GT(by_default, 26214400ULL * 4 / 3 + 200ULL * 100000 * 4);
  // The upper bound leaves at most 2 MiB for everything else in the body, so the limit cannot grow
  // loose unnoticed.
  EXPECT_LT(by_default, 26214400ULL * 4 / 3 + 200ULL * 100000 * 4 + 2 * 1024 * 1024);
  // The limit has to be computed from the settings; a fixed number would pass the two checks above
  // and fail here.
  settings.max_total_attachment_bytes *= 2;
  EXPECT_GT(max_request_body_bytes(settings), by_default + 26214400ULL);
}

TEST(HostileRequests, TrailerFieldsAreNeverTakenAsHeaders) {
  Settings settings;
  settings.backend_token = "tok";
  RunningServer server(settings);
  // A token sent only in a trailer is no token.
  RawClient trailer_token(server.port());
  // The body is empty, so the field after the zero chunk is a trailer and the head carries no
  // token at all.
  trailer_token.send(
      "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\nX-Pellora-Token: tok\r\n\r\n");
  EXPECT_TRUE(trailer_token.read_to_close(5s));
  EXPECT_EQ(trailer_token.status(), 401);
  // The same with the token in the head passes.
  RawClient head_token(server.port());
  // The trailer now holds a wrong token, which must not replace the right one from the head.
  head_token.send(
      "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pellora-Token: tok\r\n"
      "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Pellora-Token: wrong\r\n\r\n");
  EXPECT_TRUE(head_token.read_to_close(5s));
  EXPECT_EQ(head_token.status(), 200);
}

TEST(HostileRequests, AForwardedForTrailerDoesNotEscapeTheRateLimit) {
  Settings settings;
  // The test's own connections come from loopback, so trusting that address makes the server
  // believe their X-Forwarded-For head.
  settings.trusted_proxies = TrustedProxies::parse("127.0.0.1");
  settings.max_requests_per_minute = 2;
  RunningServer server(settings);
  ScopedLogCapture quiet;
  const std::string body = chat_body().dump();
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    char size[32];
    // The whole body goes out as a single chunk, with its size in hex ahead of it.
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    RawClient client(server.port());
    client.send(
        "POST /chat/stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Forwarded-For: "
        "10.0.0.1\r\n"
        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
        std::string(size) + body + "\r\n0\r\nX-Forwarded-For: 10.9.9." + std::to_string(i) +
        "\r\n\r\n");
    client.read_to_close(10s);
    statuses.push_back(client.status());
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429, 429}));
}

TEST(HostileRequests, HttpOneZeroStreamsAreUnframedAndClosed) {
  RunningServer server(Settings{});  // no key: the stream starts, then its error line
  ScopedLogCapture quiet;
  const std::string body = chat_body().dump();
  RawClient client(server.port());
  client.send("POST /chat/stream HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  // HTTP/1.0 has no chunked encoding, so the close is the only mark of where a stream ends.
  ASSERT_TRUE(client.read_to_close(10s));
  const std::string& got = client.received();
  EXPECT_EQ(client.status(), 200);
  EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos);
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  // Skips the four bytes of the blank line that ends the head.
  const std::string lines = got.substr(got.find("\r\n\r\n") + 4);
  // Each line is a JSON object as is, with no chunk sizes between them.
  ASSERT_FALSE(lines.empty());
  // A chunked body would start with a hex size instead of a brace.
  EXPECT_EQ(lines.front(), '{');
  EXPECT_EQ(lines.back(), '\n');
  EXPECT_NE(lines.find("\"type\": \"error\""), std::string::npos) << lines;
}

TEST(HostileRequests, AnAbsoluteFormTargetIsRoutedByItsPath) {
  RunningServer server(Settings{});
  // Scheme case, host, port and query must not affect the route, and the target's host need not
  // match the Host header.
  for (const std::string target :
       {"http://127.0.0.1/health", "HTTP://example.com:8080/health?x=1", "http://h/models"}) {
    SCOPED_TRACE(target);
    RawClient client(server.port());
    client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(client.read_to_close(5s));
    EXPECT_EQ(client.status(), 200);
  }
}

// Many pipelined requests on a few keep-alive connections for several idle time-outs: the
// server never closes one of them, and every answer arrives in order.
TEST(HostileRequests, BusyKeepAliveConnectionsAreNeverDropped) {
  Settings settings;
  // The clients run for 1500 ms, about 30 of these time-outs, so a timer that ignores activity
  // would hit a connection in use.
  settings.keepalive_timeout = 50ms;  // the deadline timer fires often
  ServerOptions options;
  options.io_threads = 2;
  RunningServer server(settings, options);
  constexpr int CLIENTS = 6;
  constexpr int BATCH = 8;
  std::vector<std::thread> threads;
  std::vector<int> answered(CLIENTS, 0);
  std::vector<bool> dropped(CLIENTS, false);
  for (int c = 0; c < CLIENTS; ++c) {
    // The index is copied because the loop variable changes while the threads run. The rest is
    // captured by reference, which holds because the threads are joined before those variables go
    // out of scope.
    threads.emplace_back([&, c] {
      RawClient client(server.port());
      std::string batch;
      for (int i = 0; i < BATCH; ++i) {
        // Even places ask for /models and odd ones for /health, so a batch of eight holds four of
        // each and ends with /health.
        batch += i % 2 ? "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                       : "GET /models HTTP/1.1\r\nHost: x\r\n\r\n";
      }
      const auto end = std::chrono::steady_clock::now() + 1500ms;
      while (std::chrono::steady_clock::now() < end) {
        // The counts below must cover this batch alone, not answers left from the one before.
        client.clear();
        client.send(batch);
        // Every other answer is /health's, the last one among them.
        if (!client.read_until_count("\"token_required\": false}", BATCH / 2, 5s)) {
          dropped[c] = true;
          return;
        }
        const int found = client.occurrences("HTTP/1.1 200 OK");
        // With answers in order, the fourth /health body is the end of the batch, so all eight
        // status lines and all four model lists must be there by then. A missing or late answer
        // shows as a wrong count.
        if (found != BATCH || client.occurrences("\"models\": [") != BATCH / 2) {
          dropped[c] = true;
          return;
        }
        answered[c] += found;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int c = 0; c < CLIENTS; ++c) {
    EXPECT_FALSE(dropped[c]) << "client " << c << " after " << answered[c] << " answers";
    // More than eight answers means that at least a second batch was served on the same
    // connection.
    EXPECT_GT(answered[c], BATCH);
  }
}

TEST(HostileRequests, AFaultWhileServingEndsThatConnectionOnlyAndIsLoggedOnce) {
  RunningServer server(Settings{}, small_bodies());
  // The handler throws before it uses its reply, so the fault comes up while the server has sent
  // nothing yet.
  server.server().add_route("GET", "/fault",
                            [](const HttpRequest&, Reply) { throw std::runtime_error("boom"); });
  ScopedLogCapture logs;
  for (int i = 0; i < 3; ++i) {
    RawClient client(server.port());
    client.send("GET /fault HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(client.read_to_close(5s));
    // Zero here means that no status line came: the connection just ends, without an error answer.
    EXPECT_EQ(client.status(), 0);
    EXPECT_TRUE(health_answers(server.port()));
  }
  int faults = 0;
  for (const auto& record : logs.records()) faults += record.find("boom") != std::string::npos;
  // Three faulty requests give three records in all, one each; a fault logged at two levels would
  // give six.
  EXPECT_EQ(faults, 3);
}

TEST(HostileRequests, ExpectContinueStillGetsItsInterimAnswer) {
  RunningServer server(Settings{});
  RawClient client(server.port());
  // Only the head goes out at first. The body waits for the interim answer, so a server that
  // waited for the body instead would stall until the read below times out.
  client.send(
      "POST /clarify HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\n"
      "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n");
  EXPECT_TRUE(client.read_until("HTTP/1.1 100 Continue\r\n\r\n", 5s));
  client.send("{}");
  EXPECT_TRUE(client.read_to_close(5s));
  // The text is searched because the interim answer stands first in what was received. An empty
  // object fails validation, so 422 shows that the late body was read and reached the route.
  EXPECT_NE(client.received().find("HTTP/1.1 422"), std::string::npos);
}

}  // namespace
}  // namespace pellora::backend
