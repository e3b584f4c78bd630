// The NDJSON answer of POST /chat/stream as a real client reads it from a real BackendServer
// whose upstream is the fake Responses API: start, deltas, done with usage, price and sources.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/log.h"
#include "tests/backend/chat_harness.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;
using chat_testing::chat_body;
using chat_testing::ChatHarness;
using chat_testing::json;
using chat_testing::ordered_json;
using chat_testing::RawStreamClient;
using chat_testing::wait_until;
using test_support::Citation;
using test_support::Reply;
using test_support::StreamEnd;
using test_support::StreamScript;
using test_support::Usage;

// Names come back in iteration order, which for ordered_json is the order of the received text.
// Comparing the vectors therefore checks member order, which equality on plain json objects
// ignores.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ChatStreamLines, StartDeltasAndDoneInTheLineFormat) {
  // Declared before the harness, so it exists before the server starts and is destroyed after it.
  // The ERROR check at the end depends on that order.
  ScopedLogCapture logs;
  ChatHarness h;
  // The deltas cover multibyte letters, an empty piece, a leading blank and a line break. The
  // usage is the 1000 and 500 tokens that the pricing table below also uses with two searches.
  h.fake.push(Reply::stream({.deltas = {"Héllo", "", " wörld ✓", "\nline two"},
                             .usage = {.input_tokens = 1000, .output_tokens = 500}}));
  const auto answer = h.post_stream(chat_body());
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/x-ndjson");
  EXPECT_TRUE(answer.all_lines_parsed);
  // The empty delta is dropped; every other one is its own line, in order.
  EXPECT_EQ(answer.types(), (std::vector<std::string>{"start", "delta", "delta", "delta", "done"}));
  EXPECT_EQ(answer.text(), "Héllo wörld ✓\nline two");

  // Blanks after separators, non-ASCII as is, line breaks escaped inside one line. The start
  // line names the request as its answer's header does.
  ASSERT_FALSE(answer.request_id.empty());
  // The +1 keeps the line end in the compared text. Without any line end, npos + 1 wraps to 0, the
  // substring is empty and the check fails instead of passing by accident.
  EXPECT_EQ(answer.body.substr(0, answer.body.find('\n') + 1),
            "{\"type\": \"start\", \"model\": \"gpt-5.4-mini\", \"request_id\": \"" +
                answer.request_id + "\"}\n");
  EXPECT_NE(answer.body.find("{\"type\": \"delta\", \"delta\": \" wörld ✓\"}\n"),
            std::string::npos);
  // The doubled backslash matches two characters in the body, a backslash and an n, while the last
  // \n is the real line end. A raw break inside the delta would split one record into two lines.
  EXPECT_NE(answer.body.find("{\"type\": \"delta\", \"delta\": \"\\nline two\"}\n"),
            std::string::npos);

  const ordered_json& done = answer.last();
  EXPECT_EQ(keys_of(done), (std::vector<std::string>{"type", "usage", "credits_used",
                                                     "web_search_calls", "sources"}));
  EXPECT_EQ(keys_of(done["usage"]),
            (std::vector<std::string>{"input_tokens", "output_tokens", "total_tokens"}));
  EXPECT_EQ(
      done["usage"],
      ordered_json::parse(R"({"input_tokens": 1000, "output_tokens": 500, "total_tokens": 1500})"));
  // Price of the tokens alone, since no search ran. The same usage with two searches is 57.5 in
  // the pricing test, so a changed token price has to be updated in both places.
  EXPECT_DOUBLE_EQ(done["credits_used"].get<double>(), 7.5);
  EXPECT_EQ(done["web_search_calls"], 0);
  EXPECT_EQ(done["sources"], ordered_json::array());
  EXPECT_TRUE(h.healthy());
  EXPECT_EQ(logs.text().find("ERROR"), std::string::npos) << logs.text();
}

TEST(ChatStreamLines, EachDeltaReachesTheClientBeforeTheNextIsWritten) {
  ChatHarness h;
  // The pause spaces the upstream writes, so the fake's count can be read while later deltas are
  // still to come. A server that held the answer back until its end would show "first" only when
  // about three deltas were written, and the check for at most one would fail.
  h.fake.push(Reply::stream({.deltas = {"first", "second", "third"}, .pause = 300ms}));
  // post_stream hands back a finished answer, so it cannot show when a delta arrived. This client
  // can stop in the middle of the stream.
  RawStreamClient client(h.server->port(), chat_body().dump());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.read_until("\"delta\": \"first\""));
  // Taken right after the first delta was seen. Any slow step put in between would eat into the
  // 300 ms and make the count below unreliable.
  const auto logs = h.fake.stream_logs();
  ASSERT_EQ(logs.size(), 1u);
  // The fake counts a delta once its write returned, so the first may not be counted yet.
  EXPECT_LE(logs[0].deltas_written, 1u);
  ASSERT_TRUE(client.read_until("\"type\": \"done\""));
  EXPECT_NE(client.received().find("\"delta\": \"third\""), std::string::npos);
}

TEST(ChatStreamLines, WebSearchCallsAreCountedAndPriced) {
  struct Case {
    std::vector<std::string> searches;
    Usage usage;
    double credits;
  };
  // Each search adds 25: two of them plus 7.5 for the tokens give 57.5. With no tokens and no
  // search the price is still 0.01, but one search without tokens is exactly 25.0, so the 0.01 is
  // a minimum and not a surcharge.
  const Case cases[] = {
      {{}, {.input_tokens = 0, .output_tokens = 0}, 0.01},
      {{"weather"}, {.input_tokens = 0, .output_tokens = 0}, 25.0},
      {{"a", "b"}, {.input_tokens = 1000, .output_tokens = 500}, 57.5},
      {{"a", "b", "c"}, {.input_tokens = 10, .output_tokens = 0}, 75.019},
  };
  ChatHarness h;
  for (const auto& c : cases) {
    h.fake.push(Reply::stream({.deltas = {"ok"}, .web_searches = c.searches, .usage = c.usage}));
    // The flag is set in every row, also in the one without searches. The expected count thus
    // comes from the searches in the upstream's response, not from what the client allowed.
    const auto answer = h.post_stream(chat_body("q", {{"web_search", true}}));
    ASSERT_EQ(answer.types().back(), "done");
    EXPECT_EQ(answer.last()["web_search_calls"], c.searches.size());
    // The number of searches differs in every row, 0 to 3, so printing it is enough to tell which
    // row failed.
    EXPECT_DOUBLE_EQ(answer.last()["credits_used"].get<double>(), c.credits) << c.searches.size();
  }
}

TEST(ChatStreamLines, ManyStreamsAtOnceKeepTheirOwnText) {
  ChatHarness h;
  constexpr int kStreams = 12;
  // All replies are queued before the first thread starts, so no request can arrive ahead of its
  // script. The scripts are identical, which makes it irrelevant which request gets which one.
  for (int i = 0; i < kStreams; ++i) {
    h.fake.push(Reply::stream({.deltas = {"s", "x", "y"}, .pause = 20ms}));
  }
  std::vector<std::thread> threads;
  // The threads only count their successes here, and the single check runs on the main thread
  // after the joins.
  std::atomic<int> complete{0};
  for (int i = 0; i < kStreams; ++i) {
    // The lambda holds references to the harness and the counter, so every thread must be joined
    // before either goes out of scope.
    threads.emplace_back([&] {
      const auto answer = h.post_stream(chat_body());
      // A delta that strayed in from another stream would change the list of types, and a lost or
      // swapped one the list or the text.
      if (answer.types() == std::vector<std::string>{"start", "delta", "delta", "delta", "done"} &&
          answer.text() == "sxy") {
        ++complete;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(complete.load(), kStreams);
}

// Sources: url_citation objects of the finished response in walk order, de-duplicated by URL.
TEST(ChatStreamSources, FromCitationsDeduplicatedTrimmedAndCut) {
  const std::string long_title(600, 'T');
  // The two long URLs share their first 2121 characters and differ only in the tail. Cut to 2000
  // they are equal, so both survive only if duplicates are removed on the full URL before the cut.
  const std::string long_url_a = "https://example.com/" + std::string(2100, 'a') + "/one";
  const std::string long_url_b = "https://example.com/" + std::string(2100, 'a') + "/two";
  std::vector<Citation> many;
  // 25 different URLs, five more than the 20 sources an answer lists, so that only the limit and
  // not de-duplication can shorten the list.
  for (int i = 0; i < 25; ++i) {
    many.push_back({"Page " + std::to_string(i), "https://site.test/" + std::to_string(i)});
  }
  struct Case {
    const char* name;
    std::vector<Citation> citations;
    json sources;
  };
  const std::vector<Case> cases = {
      {"same_url_three_times",
       {{"First", "https://a.test/x"},
        {"Second", "https://a.test/x"},
        {"Third", "https://a.test/x"}},
       json::parse(R"([{"title": "First", "url": "https://a.test/x"}])")},
      {"no_title_uses_url",
       {{"", "https://b.test/"}, {"   ", "https://c.test/"}},
       json::parse(R"([{"title": "https://b.test/", "url": "https://b.test/"},
                       {"title": "https://c.test/", "url": "https://c.test/"}])")},
      {"trimmed_and_empty_url_skipped",
       {{"  Spaced  ", "  https://d.test/  "}, {"Nothing", "   "}, {"Again", "https://d.test/"}},
       json::parse(R"([{"title": "Spaced", "url": "https://d.test/"}])")},
      {"non_ascii_title",
       {{"Ünïcødé — 記事", "https://e.test/ü"}},
       json::parse(R"([{"title": "Ünïcødé — 記事", "url": "https://e.test/ü"}])")},
      {"long_members_cut_after_dedup",
       {{long_title, long_url_a}, {"B", long_url_b}},
       json::array({{{"title", long_title.substr(0, 500)}, {"url", long_url_a.substr(0, 2000)}},
                    {{"title", "B"}, {"url", long_url_b.substr(0, 2000)}}})},
  };
  ChatHarness h;
  for (const auto& c : cases) {
    h.fake.push(Reply::stream({.deltas = {"cited"}, .citations = c.citations}));
    const auto answer = h.post_stream(chat_body());
    ASSERT_EQ(answer.types().back(), "done") << c.name;
    // Converting to plain json makes the comparison ignore member order inside a source, while the
    // order of the sources still counts.
    EXPECT_EQ(json(answer.last()["sources"]), c.sources) << c.name;
  }

  h.fake.push(Reply::stream({.deltas = {"cited"}, .citations = many}));
  const auto answer = h.post_stream(chat_body());
  const json sources = answer.last()["sources"];
  // An ASSERT, because front() and back() below need a list that is not empty. The first 20
  // citations are kept, pages 0 to 19, and the last five dropped.
  ASSERT_EQ(sources.size(), 20u);
  EXPECT_EQ(sources.front()["url"], "https://site.test/0");
  EXPECT_EQ(sources.back()["url"], "https://site.test/19");
}

// A finished response written by hand, served as SSE: one delta, then response.completed.
std::string sse_with_response(const json& response) {
  // Both payloads are dumped without indentation: an SSE data field ends at the line break, so
  // each JSON text has to stay on one line.
  const json delta = {
      {"type", "response.output_text.delta"}, {"delta", "x"}, {"sequence_number", 1}};
  const json completed = {
      {"type", "response.completed"}, {"response", response}, {"sequence_number", 2}};
  // The blank line after each data field is what ends an SSE event. Without the last one the
  // completed event would never be dispatched.
  return "event: response.output_text.delta\ndata: " + delta.dump() +
         "\n\nevent: response.completed\ndata: " + completed.dump() + "\n\n";
}

TEST(ChatStreamSources, CitationsOfAnyShapeAnywhereInTheTree) {
  json response = test_support::make_response("x", {}, {}, {"q1"});
  // A reference into the output array. The later edits change members inside its items, but
  // appending to the array itself could move the items and leave this reference dangling.
  json& message = response["output"].back();
  // A url_citation whose URL is null, a number or missing gives no source. A title that is not
  // text falls back to the URL. The file citation and the bare string, null and number are passed
  // over, and "Repeat" loses to the earlier entry with its URL.
  message["content"][0]["annotations"] = json::parse(R"([
    {"type": "url_citation", "url": null, "title": "Null url"},
    {"type": "url_citation", "url": 42, "title": "Number url"},
    {"type": "url_citation", "url": "https://ok.test/1", "title": null},
    {"type": "url_citation", "url": "https://ok.test/2", "title": ["not", "text"]},
    {"type": "url_citation", "title": "Missing url"},
    {"type": "file_citation", "url": "https://not-a-url-citation.test/"},
    {"type": "url_citation", "url": "https://ok.test/1", "title": "Repeat"},
    "url_citation", null, 7
  ])");
  // A citation nested deep inside the earlier web-search item comes first in the walk.
  response["output"][0]["action"]["sources"] = json::parse(
      R"([{"detail": [{"type": "url_citation", "url": "https://deep.test/", "title": "Deep"}]}])");
  // Web-search calls count wherever they stand, also nested.
  message["extra"] = json::parse(R"([{"type": "web_search_call"}, {"type": "web_search_call "}])");

  ChatHarness h;
  h.fake.push(Reply::raw(200, sse_with_response(response), "text/event-stream"));
  const auto answer = h.post_stream(chat_body());
  ASSERT_EQ(answer.types(), (std::vector<std::string>{"start", "delta", "done"}));
  EXPECT_EQ(json(answer.last()["sources"]), json::parse(R"([
    {"title": "Deep", "url": "https://deep.test/"},
    {"title": "https://ok.test/1", "url": "https://ok.test/1"},
    {"title": "https://ok.test/2", "url": "https://ok.test/2"}])"));
  // One is the "q1" search item, the other the nested object in "extra". The type with a trailing
  // blank does not count, so the match is exact.
  EXPECT_EQ(answer.last()["web_search_calls"], 2);
  EXPECT_TRUE(h.healthy());
}

// The walk follows the members in the order they arrived, so does the order of the sources:
// here the message's "content" (cited first) arrives before its "annotations" member.
TEST(ChatStreamSources, FollowTheReceivedMemberOrder) {
  // Written as text because plain json sorts its members: built that way, "annotations" would go
  // out before "content" and Alpha would come first.
  const std::string completed =
      R"({"type": "response.completed", "sequence_number": 2, "response": {"id": "resp_1", )"
      R"("status": "completed", "output": [{"type": "message", "id": "msg_1", "content": )"
      R"([{"type": "output_text", "text": "x", "annotations": [{"type": "url_citation", )"
      R"("url": "https://zulu.test/", "title": "Zulu"}]}], "annotations": [{"type": )"
      R"("url_citation", "url": "https://alpha.test/", "title": "Alpha"}]}], "usage": )"
      R"({"total_tokens": 5, "output_tokens": 2, "input_tokens": 3}}})";
  ChatHarness h;
  h.fake.push(Reply::raw(200,
                         "event: response.output_text.delta\ndata: {\"type\": "
                         "\"response.output_text.delta\", \"delta\": \"x\"}\n\n"
                         "event: response.completed\ndata: " +
                             completed + "\n\n",
                         "text/event-stream"));
  const auto answer = h.post_stream(chat_body());
  ASSERT_EQ(answer.types(), (std::vector<std::string>{"start", "delta", "done"}));
  EXPECT_EQ(json(answer.last()["sources"]), json::parse(R"([
    {"title": "Zulu", "url": "https://zulu.test/"},
    {"title": "Alpha", "url": "https://alpha.test/"}])"));
  // The usage record has its own member order, whatever order the upstream used.
  EXPECT_EQ(keys_of(answer.last()["usage"]),
            (std::vector<std::string>{"input_tokens", "output_tokens", "total_tokens"}));
  EXPECT_EQ(answer.last()["usage"]["total_tokens"], 5);
}

}  // namespace
}  // namespace pellora::backend
