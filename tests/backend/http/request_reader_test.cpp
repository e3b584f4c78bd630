// The request reader fed as a network would: whole, a byte at a time and split at every place,
// chunked bodies with the shortest last chunk included. Every way must give the same request.
#include "backend/http/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::backend {
namespace {

struct Fed {
  RequestReader::Step step = RequestReader::Step::need_more;
  std::string body;
  std::size_t left = 0;  // bytes not taken (a later request's)
};

// Feeds `pieces` in turn, as a connection does: what was not taken comes again with the next.
Fed feed(const std::vector<std::string>& pieces) {
  RequestReader reader(RequestLimits{});
  std::string pending;
  Fed out;
  for (const auto& piece : pieces) {
    pending += piece;
    std::size_t used = 0;
    out.step = reader.put(pending, used);
    pending.erase(0, used);
    if (out.step != RequestReader::Step::need_more) break;
  }
  if (out.step == RequestReader::Step::done) out.body = reader.take_request().body;
  out.left = pending.size();
  return out;
}

std::vector<std::string> bytes_of(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

TEST(RequestReader, EverySplitGivesTheSameRequest) {
  const std::string chunked_head =
      "POST /clarify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string text;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"an empty chunked body", chunked_head + "0\r\n\r\n", ""},
      {"one chunk, then the last", chunked_head + "3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"chunks of one byte", chunked_head + "1\r\na\r\n1\r\nb\r\n0\r\n\r\n", "ab"},
      {"a last chunk of several zeros", chunked_head + "2\r\nhi\r\n000\r\n\r\n", "hi"},
      {"a trailer", chunked_head + "2\r\nhi\r\n0\r\nX-Trailer: 1\r\n\r\n", "hi"},
      {"a length", "POST /clarify HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody", "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed whole = feed({c.text});
    EXPECT_EQ(whole.step, RequestReader::Step::done);
    EXPECT_EQ(whole.body, c.body);
    const Fed bytewise = feed(bytes_of(c.text));
    EXPECT_EQ(bytewise.step, RequestReader::Step::done);
    EXPECT_EQ(bytewise.body, c.body);
    for (std::size_t at = 1; at < c.text.size(); ++at) {
      const Fed split = feed({c.text.substr(0, at), c.text.substr(at)});
      ASSERT_EQ(split.step, RequestReader::Step::done) << "split at " << at;
      EXPECT_EQ(split.body, c.body) << "split at " << at;
      EXPECT_EQ(split.left, 0u);
    }
    // A pipelined request behind it is left for the next reader, whole.
    const Fed two = feed(bytes_of(c.text + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(two.step, RequestReader::Step::done);
    EXPECT_EQ(two.body, c.body);
  }
}

TEST(RequestReader, AShortLastChunkWaitsForTheRest) {
  RequestReader reader(RequestLimits{});
  std::string pending =
      "POST /clarify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  std::size_t used = 0;
  EXPECT_EQ(reader.put(pending, used), RequestReader::Step::need_more);
  pending.erase(0, used);
  pending += "\r";
  EXPECT_EQ(reader.put(pending, used), RequestReader::Step::need_more);
  EXPECT_EQ(used, 0u);
  pending.erase(0, used);
  pending += "\n";
  EXPECT_EQ(reader.put(pending, used), RequestReader::Step::done);
  EXPECT_EQ(used, pending.size());
}

}  // namespace
}  // namespace pellora::backend
