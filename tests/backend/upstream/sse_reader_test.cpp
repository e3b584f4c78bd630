/*
 * Checks that SseReader turns a byte stream into the same server-sent events wherever the input is
 * cut. One table of cases serves three tests, which feed it whole, in two pieces and byte by byte
 * through read_in_pieces. A reader carries unfinished input from one feed to the next, so each run
 * starts with a new one. The last two tests cover stopping from the handler and the id that
 * outlives its event.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "backend/upstream/sse.h"

namespace pellora::backend {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;  // (event, data)

// `partial_at_end` is true when the input stops before the blank line that would have ended its
// last event.
struct Case {
  const char* name;
  std::string input;
  Events expected;
  bool partial_at_end = false;
};

const std::vector<Case>& cases() {
  // Data lines are joined with a newline, so "one", "two" and an empty line give "one\ntwo\n".
  // Only one space after the colon is dropped. The byte order mark is a literal of its own because
  // the "da" of "data" would otherwise be read as more hex digits of \xBF.
  static const std::vector<Case> all = {
      {"lf", "event: a\ndata: x\n\n", {{"a", "x"}}},
      {"crlf", "event: a\r\ndata: x\r\n\r\n", {{"a", "x"}}},
      {"cr_only", "event: a\rdata: x\r\r", {{"a", "x"}}},
      {"mixed_line_ends", "data: a\r\ndata: b\rdata: c\n\n", {{"", "a\nb\nc"}}},
      {"multi_line_data", "data: one\ndata: two\ndata:\n\n", {{"", "one\ntwo\n"}}},
      {"comments", ": open\ndata: x\n: between\n\n:tail\n", {{"", "x"}}},
      {"no_space_after_colon", "data:x\n\ndata:  y\n\n", {{"", "x"}, {"", " y"}}},
      {"field_without_colon", "data\n\n", {{"", ""}}},
      {"event_without_data_is_dropped", "event: a\n\ndata: x\n\n", {{"", "x"}}},
      {"unknown_fields_ignored", "id: 7\nretry: 100\nfoo: bar\nnocolon\ndata: x\n\n", {{"", "x"}}},
      {"several_events",
       "event: a\ndata: 1\n\nevent: b\ndata: 2\n\n\n\ndata: 3\n\n",
       {{"a", "1"}, {"b", "2"}, {"", "3"}}},
      {"byte_order_mark",
       "\xEF\xBB\xBF"
       "data: x\n\n",
       {{"", "x"}}},
      {"utf8_data",
       "data: h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\n\n",
       {{"", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"}}},
      {"unfinished_event_not_dispatched", "data: 1\n\ndata: 2\n", {{"", "1"}}, true},
      {"unfinished_line_not_dispatched", "data: 1\n\ndata: 2", {{"", "1"}}, true},
      {"json_payload",
       "event: response.output_text.delta\ndata: {\"delta\": \"a:b\"}\n\n",
       {{"response.output_text.delta", "{\"delta\": \"a:b\"}"}}},
  };
  return all;
}

// `cuts` are rising offsets into `input`, none beyond its end: {2, 5} on ten bytes feeds 0-2, 2-5
// and 5-10. `partial` may be null.
Events read_in_pieces(const std::string& input, const std::vector<std::size_t>& cuts,
                      bool* partial) {
  SseReader reader;
  Events seen;
  auto handler = [&](const SseEvent& e) {
    seen.emplace_back(e.event, e.data);
    return true;
  };
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    EXPECT_TRUE(reader.feed(std::string_view(input).substr(from, cut - from), handler));
    from = cut;
  }
  EXPECT_TRUE(reader.feed(std::string_view(input).substr(from), handler));
  EXPECT_EQ(reader.events_read(), seen.size());
  if (partial) *partial = reader.has_partial_event();
  return seen;
}

TEST(SseReader, ReadsEveryCaseWhole) {
  for (const auto& c : cases()) {
    bool partial = false;
    EXPECT_EQ(read_in_pieces(c.input, {}, &partial), c.expected) << c.name;
    EXPECT_EQ(partial, c.partial_at_end) << c.name;
  }
}

TEST(SseReader, ReadsEveryCaseCutAtEveryBytePosition) {
  for (const auto& c : cases()) {
    // The first and last positions feed an empty piece, which must change nothing. In the crlf
    // cases some cuts fall between \r and \n, which must still count as one line end.
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      EXPECT_EQ(read_in_pieces(c.input, {cut}, nullptr), c.expected) << c.name << " cut " << cut;
    }
  }
}

TEST(SseReader, ReadsEveryCaseOneByteAtATime) {
  for (const auto& c : cases()) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < c.input.size(); ++i) cuts.push_back(i);
    bool partial = false;
    EXPECT_EQ(read_in_pieces(c.input, cuts, &partial), c.expected) << c.name;
    EXPECT_EQ(partial, c.partial_at_end) << c.name;
  }
}

TEST(SseReader, HandlerReturningFalseStopsAtOnce) {
  SseReader reader;
  int calls = 0;
  const bool more = reader.feed("data: 1\n\ndata: 2\n\n", [&](const SseEvent&) {
    ++calls;
    return false;
  });
  // The second event was complete in the same piece, yet it is not handed over once the handler
  // has said stop.
  EXPECT_FALSE(more);
  EXPECT_EQ(calls, 1);
}

// The second event has no id line of its own and still reports 5.
TEST(SseReader, KeepsTheLastIdAcrossEvents) {
  SseReader reader;
  std::vector<std::string> ids;
  reader.feed("id: 5\ndata: a\n\ndata: b\n\n", [&](const SseEvent& e) {
    ids.push_back(e.id);
    return true;
  });
  EXPECT_EQ(ids, (std::vector<std::string>{"5", "5"}));
}

}  // namespace
}  // namespace pellora::backend
