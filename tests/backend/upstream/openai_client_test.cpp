/*
 * Runs the upstream client against a scripted fake server: a test pushes the replies it wants,
 * calls through a client made by client_for, then compares what the caller got with what the fake
 * recorded. The fake's request count is what tells a retried call from one that was given up.
 * Streams are gathered by collect, which also checks their sequence numbers, and expected errors
 * by expect_failure, which turns a thrown OpenAIError into a value. The last tests use no server:
 * they cover the client shared through a BackendContext and the helpers that read usage, text and
 * nested values out of a response.
 */
#include "backend/upstream/openai_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/http_error.h"
#include "backend/service/context.h"
#include "tests/support/fake_upstream.h"

namespace pellora::backend {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using test_support::FakeUpstream;
using test_support::Reply;
using test_support::StreamEnd;
using test_support::StreamScript;

// Takes key and address from the fake, so the fake must outlive the calls. With the default of one
// retry a call sends at most two requests, and the 1 ms pause keeps retry tests fast.
OpenAIClient client_for(const FakeUpstream& fake, int retries = 1,
                        std::chrono::milliseconds timeout = 10s) {
  OpenAIClientOptions options;
  options.api_key = fake.api_key();
  options.base_url = fake.base_url();
  options.max_retries = retries;
  options.retry_pause = 1ms;
  options.timeout = timeout;
  return OpenAIClient(options);
}

// Has no "stream" member on purpose: create_response must send it exactly as it stands, while
// stream_response must send "stream": true by itself.
const json kBody = {{"model", "gpt-5.4-mini"}, {"instructions", "Be brief."}, {"input", "Hi"}};

// `types` holds the type of every event, pings too. `completed` stays null unless a
// response.completed event came, as on a stream that ends in failure.
struct StreamResult {
  std::vector<std::string> types;
  std::string text;
  json completed;
};

// Reads a whole stream and never asks to stop. Errors thrown by the client pass through to the
// caller, so wrap the call in expect_failure where one is expected.
StreamResult collect(const OpenAIClient& client, const json& body = kBody) {
  StreamResult result;
  // Numbers must rise strictly but may skip. Starting at -1 lets the first be 0, and an event
  // without a number reads as -1 and fails the check.
  long long last_sequence = -1;
  client.stream_response(body, [&](const ordered_json& event) {
    result.types.push_back(event.value("type", ""));
    if (event["type"] == "fake.ping") return true;  // the fake's unknown-event noise
    const long long sequence = event.value("sequence_number", -1LL);
    EXPECT_GT(sequence, last_sequence);
    last_sequence = sequence;
    if (event["type"] == "response.output_text.delta") result.text += event["delta"];
    if (event["type"] == "response.completed") result.completed = event["response"];
    return true;
  });
  return result;
}

// Catches OpenAIError only; another exception type escapes and fails the test in gtest. If nothing
// is thrown, the failure is recorded and a placeholder of kind "none" returned, so the caller's
// own comparisons fail as well. ADD_FAILURE is used because FAIL returns without a value, which
// does not compile here.
OpenAIError expect_failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const OpenAIError& e) {
    return e;
  }
  ADD_FAILURE() << "no OpenAIError";
  return OpenAIError("none", "");
}

TEST(OpenAIClientStructured, ReturnsTheParsedResponseAndSendsTheBodyWithTheKey) {
  FakeUpstream fake;
  fake.push(Reply::output_text("{\"status\": \"final\"}", {.input_tokens = 7, .output_tokens = 9}));
  const json response = client_for(fake).create_response(kBody);
  EXPECT_EQ(response["object"], "response");
  EXPECT_EQ(response_output_text(response), "{\"status\": \"final\"}");
  // The total is the sum of the two counts: 7 + 9 = 16.
  EXPECT_EQ(usage_dict(response).dump(),
            R"({"input_tokens":7,"output_tokens":9,"total_tokens":16})");
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0], kBody);
}

// The second body is valid JSON but not an object, and the empty one holds no value at all. The
// client has a retry left, yet one request is expected: a 200 with a bad body is not asked for
// again.
TEST(OpenAIClientStructured, UnreadableBodiesAreValidationErrors) {
  for (const std::string body : {"not json", "[1, 2]", "", "{\"cut\": "}) {
    FakeUpstream fake;
    fake.push(Reply::raw(200, body));
    const auto error = expect_failure([&] { client_for(fake).create_response(kBody); });
    EXPECT_EQ(error.kind, "APIResponseValidationError") << body;
    EXPECT_EQ(fake.request_count(), 1u) << body;
  }
}

TEST(OpenAIClientStream, HandsOverEveryEventInOrder) {
  struct Variant {
    const char* name;
    StreamScript script;
  };
  // The third and fourth deltas hold characters of two and three bytes, so the variant with chunks
  // of one byte cuts them in the middle. The text must still come out whole.
  const std::vector<std::string> deltas = {"Hel", "lo, ", "w\xC3\xB6rld ", "\xE2\x82\xAC!"};
  const std::vector<Variant> variants = {
      {"plain", {.deltas = deltas}},
      {"crlf", {.deltas = deltas, .crlf = true}},
      {"noise", {.deltas = deltas, .noise = true}},
      {"cut_chunks", {.deltas = deltas, .chunk_bytes = 3}},
      {"everything", {.deltas = deltas, .crlf = true, .noise = true, .chunk_bytes = 1}},
  };
  for (const auto& v : variants) {
    FakeUpstream fake;
    fake.push(Reply::stream(v.script));
    const auto result = collect(client_for(fake));
    EXPECT_EQ(result.text, "Hello, w\xC3\xB6rld \xE2\x82\xAC!") << v.name;
    ASSERT_FALSE(result.types.empty()) << v.name;
    EXPECT_EQ(result.types.front(), "response.created") << v.name;
    EXPECT_EQ(result.types.back(), "response.completed") << v.name;
    // Compares two separate sources of the text: the one inside the final response and the one
    // joined from the deltas.
    EXPECT_EQ(response_output_text(result.completed), result.text) << v.name;
    ASSERT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(fake.requests()[0]["stream"], true) << v.name;
  }
}

// An error told inside the stream does not make stream_response throw: collect returns normally
// here, so a caller has to look at the event types to notice the failure.
TEST(OpenAIClientStream, FailureEventsAreHandedOverNotThrown) {
  for (auto end : {StreamEnd::error_event, StreamEnd::response_failed}) {
    FakeUpstream fake;
    fake.push(Reply::stream({.deltas = {"a"}, .end = end}));
    const auto result = collect(client_for(fake));
    EXPECT_EQ(result.types.back(), end == StreamEnd::error_event ? "error" : "response.failed");
  }
}

TEST(OpenAIClientStream, ANonJsonEventIsAValidationError) {
  FakeUpstream fake;
  fake.push(Reply::stream({.deltas = {"a"}, .bad_json = true}));
  EXPECT_EQ(expect_failure([&] { collect(client_for(fake)); }).kind, "APIResponseValidationError");
  // The bad event came after the answer had begun, so the retry that client_for allows is not
  // used.
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST(OpenAIClientRetry, RetriesOnceOnlyBeforeAnyAnswerByte) {
  // `status` is 0 for success and for failures without an HTTP status, such as a lost connection.
  // `requests` is the total the fake must have seen, first attempt included.
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    bool stream;
    const char* kind;  // nullptr: success
    int status;
    std::size_t requests;
  };
  const auto ok = [] { return Reply::output_text("fine"); };
  std::vector<Case> cases;
  cases.push_back({"500 then ok", {Reply::error(500, "boom"), ok()}, false, nullptr, 0, 2});
  cases.push_back({"429 then ok", {Reply::error(429, "slow down"), ok()}, false, nullptr, 0, 2});
  cases.push_back({"503 then ok, stream", {Reply::error(503, "busy"), ok()}, true, nullptr, 0, 2});
  // The first 502 uses up the single retry, so the second one reaches the caller after two
  // requests.
  cases.push_back({"two 502",
                   {Reply::error(502, "a"), Reply::error(502, "b")},
                   false,
                   "APIStatusError",
                   502,
                   2});
  // A good reply waits behind the 400. If the client did retry, the call would succeed and the
  // count would be 2, so both checks would notice.
  cases.push_back(
      {"400 not retried", {Reply::error(400, "bad"), ok()}, false, "APIStatusError", 400, 1});
  cases.push_back(
      {"404 not retried", {Reply::error(404, "nope"), ok()}, true, "APIStatusError", 404, 1});
  // Text was already handed to the caller when the connection closed; a second attempt would
  // deliver it twice.
  cases.push_back({"cut stream not retried",
                   {Reply::stream({.deltas = {"a", "b"}, .end = StreamEnd::close_mid_event}), ok()},
                   true,
                   "APIConnectionError",
                   0,
                   1});
  // Not const, because the replies are moved into the fake. Each case gets its own fake so that
  // its request count starts at zero.
  for (auto& c : cases) {
    FakeUpstream fake;
    for (auto& r : c.replies) fake.push(std::move(r));
    const auto client = client_for(fake);
    const auto run = [&] {
      if (c.stream) {
        collect(client);
      } else {
        client.create_response(kBody);
      }
    };
    if (c.kind) {
      const auto error = expect_failure(run);
      EXPECT_EQ(error.kind, c.kind) << c.name;
      EXPECT_EQ(error.status, c.status) << c.name;
    } else {
      EXPECT_NO_THROW(run()) << c.name;
    }
    EXPECT_EQ(fake.request_count(), c.requests) << c.name;
  }
}

// Borrows a port from a fake that is closed at the end of the inner scope, so that nothing listens
// there when the client connects. The error text must not hold the key either.
TEST(OpenAIClientRetry, ConnectionRefusedIsAConnectionError) {
  int port = 0;
  {
    FakeUpstream gone;
    port = gone.port();
  }
  OpenAIClientOptions options;
  options.api_key = "sk-connection-test";
  options.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  options.retry_pause = 1ms;
  const OpenAIClient client(options);
  const auto error = expect_failure([&] { client.create_response(kBody); });
  EXPECT_EQ(error.kind, "APIConnectionError");
  EXPECT_EQ(std::string(error.what()).find("sk-connection-test"), std::string::npos);
}

TEST(OpenAIClientTimeout, SilenceIsATimeOut) {
  {
    FakeUpstream fake;
    // The reply comes after 5 s and the client waits 300 ms. With no retries allowed, the first
    // time-out is the result.
    fake.push(Reply::output_text("late").after(5s));
    const auto error = expect_failure([&] { client_for(fake, 0, 300ms).create_response(kBody); });
    EXPECT_EQ(error.kind, "APITimeoutError");
  }
  {
    // Bytes of the answer arrived before the silence: no retry.
    FakeUpstream fake;
    fake.push(Reply::stream({.deltas = {"a"}, .end = StreamEnd::stall}));
    const auto error = expect_failure([&] { collect(client_for(fake, 1, 300ms)); });
    EXPECT_EQ(error.kind, "APITimeoutError");
    EXPECT_EQ(fake.request_count(), 1u);
  }
}

TEST(OpenAIClientAbort, TheCallerStopsTheTransferAtOnce) {
  FakeUpstream fake;
  std::vector<std::string> deltas(200, "word ");
  fake.push(Reply::stream({.deltas = deltas, .pause = 20ms}));
  int seen = 0;
  const auto started = std::chrono::steady_clock::now();
  // Returning false ends the transfer without an exception. `seen` grows on delta events only, as
  // && skips the increment for other types, and a call after the stop with another delta would
  // make it 3.
  client_for(fake).stream_response(kBody, [&](const ordered_json& event) {
    return !(event["type"] == "response.output_text.delta" && ++seen == 2);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // 200 deltas would take 4 s
  EXPECT_EQ(seen, 2);
  // The fake finds out on its own side that the client left, so its log is read only after it
  // reports the stream as finished.
  ASSERT_TRUE(fake.wait_for_finished_streams(1));
  const auto log = fake.stream_logs().at(0);
  EXPECT_TRUE(log.client_gone);
  // Not exactly 2: the fake may write a few more deltas before it notices the closed connection.
  EXPECT_LT(log.deltas_written, 10u);
  EXPECT_EQ(fake.request_count(), 1u);
}

// After its one delta the stream is silent, so the event handler gets no further chance to stop
// it. The last callback must therefore be asked during silence too; otherwise the call would run
// into the 10 s time-out and throw.
TEST(OpenAIClientAbort, KeepGoingStopsAStalledStream) {
  FakeUpstream fake;
  fake.push(Reply::stream({.deltas = {"a"}, .end = StreamEnd::stall}));
  std::atomic<bool> got_delta = false;
  client_for(fake).stream_response(
      kBody,
      [&](const ordered_json& event) {
        if (event["type"] == "response.output_text.delta") got_delta = true;
        return true;
      },
      [&] { return !got_delta.load(); });
  EXPECT_TRUE(got_delta);
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST(OpenAIClientAbort, AnExceptionFromTheHandlerIsPassedOn) {
  FakeUpstream fake;
  fake.push(Reply::stream({.deltas = {"a", "b"}}));
  // The lambda needs its explicit bool result: with only a throw in its body, the type would be
  // deduced as void and not fit the handler.
  EXPECT_THROW(client_for(fake).stream_response(
                   kBody, [](const ordered_json&) -> bool { throw std::runtime_error("handler"); }),
               std::runtime_error);
}

TEST(OpenAIClientSecrets, TheKeyIsInNoErrorText) {
  const std::string key = "sk-wrong-secret-key-7781";
  FakeUpstream fake;  // expects another key, and echoes the one it got
  OpenAIClientOptions options;
  options.api_key = key;
  options.base_url = fake.base_url();
  const OpenAIClient client(options);
  // No reply is pushed: the fake refuses the wrong key with a 401. Both ways of calling are tried,
  // since each has to keep the key out of its error.
  for (bool stream : {false, true}) {
    const auto error = expect_failure([&] {
      if (stream) {
        collect(client);
      } else {
        client.create_response(kBody);
      }
    });
    EXPECT_EQ(error.kind, "APIStatusError");
    EXPECT_EQ(error.status, 401);
    EXPECT_EQ(std::string(error.what()).find(key), std::string::npos) << "leaked";
    // The rest of the server's message must survive, so dropping the whole text would not be a way
    // to hide the key.
    EXPECT_NE(std::string(error.what()).find("Incorrect API key"), std::string::npos);
  }
}

TEST(OpenAIClientShared, OneClientPerContextAnd503WithoutAKey) {
  BackendContext without;
  try {
    openai_client(without);
    FAIL() << "no 503";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 503);
    EXPECT_EQ(e.detail, "OPENAI_API_KEY is not configured on the backend.");
  }
  BackendContext with;
  with.settings.openai_api_key = "sk-shared";
  // Sixteen threads race to make the first client and must all get the same one. Each writes only
  // its own slot of a vector sized beforehand, and the slots are read after the joins, so the test
  // needs no lock. `i` is captured by value because the loop goes on changing it.
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<OpenAIClient>> seen(16);
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = openai_client(with); });
  for (auto& t : threads) t.join();
  for (const auto& c : seen) EXPECT_EQ(c.get(), seen[0].get());
  EXPECT_EQ(seen[0]->options().timeout, 180s);
  EXPECT_EQ(seen[0]->options().max_retries, 1);
}

// Counts that are missing, null or not numbers become 0, and 2.0 is written as 2. The total is
// added up only when its member is missing: 3 and 4 give 7, but a null total gives 0, and a given
// total of 9 is kept although it is not the sum.
TEST(ResponseHelpers, UsageDict) {
  struct Case {
    const char* name;
    json response;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"no response", nullptr, R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})"},
      {"no usage", {{"id", "r"}}, R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})"},
      {"null usage",
       {{"usage", nullptr}},
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})"},
      {"full",
       {{"usage", {{"input_tokens", 3}, {"output_tokens", 4}, {"total_tokens", 9}}}},
       R"({"input_tokens":3,"output_tokens":4,"total_tokens":9})"},
      {"missing total",
       {{"usage", {{"input_tokens", 3}, {"output_tokens", 4}}}},
       R"({"input_tokens":3,"output_tokens":4,"total_tokens":7})"},
      {"null total",
       {{"usage", {{"input_tokens", 3}, {"output_tokens", 4}, {"total_tokens", nullptr}}}},
       R"({"input_tokens":3,"output_tokens":4,"total_tokens":0})"},
      {"null counts",
       {{"usage", {{"input_tokens", nullptr}, {"output_tokens", nullptr}}}},
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})"},
      {"missing output",
       {{"usage", {{"input_tokens", 5}}}},
       R"({"input_tokens":5,"output_tokens":0,"total_tokens":5})"},
      {"wrong types",
       {{"usage", {{"input_tokens", "5"}, {"output_tokens", 2.0}}}},
       R"({"input_tokens":0,"output_tokens":2,"total_tokens":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_dict(c.response).dump(), c.expected) << c.name;
}

TEST(ResponseHelpers, OutputTextJoinsTheMessagePartsOnly) {
  // Text counts only in an output_text part of a message whose content is an array. The parts are
  // joined with nothing between them: "one " + "two" + " three". The null text adds nothing.
  const json response = {
      {"output",
       {{{"type", "web_search_call"}, {"text", "no"}},
        {{"type", "message"},
         {"content",
          {{{"type", "output_text"}, {"text", "one "}},
           {{"type", "refusal"}, {"text", "no"}},
           {{"type", "output_text"}, {"text", nullptr}},
           {{"type", "output_text"}, {"text", "two"}}}}},
        {{"type", "message"}, {"content", "not an array"}},
        {{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", " three"}}}}}}}};
  EXPECT_EQ(response_output_text(response), "one two three");
  EXPECT_EQ(response_output_text(json::array()), "");
  EXPECT_EQ(response_output_text({{"output_text", "top level is not the wire format"}}), "");
}

// Object members are visited by value, without their keys: the whole tree first, then the array
// under "a", then 1, then {"b":2}, then 2, before anything under "c".
TEST(ResponseHelpers, WalkValuesVisitsParentsBeforeChildrenInOrder) {
  const json tree = json::parse(R"({"a": [1, {"b": 2}], "c": {"d": [3]}})");
  std::vector<std::string> seen;
  walk_values(tree, [&](const json& v) { seen.push_back(v.dump()); });
  const std::vector<std::string> expected = {tree.dump(), R"([1,{"b":2}])", "1",   R"({"b":2})",
                                             "2",         R"({"d":[3]})",   "[3]", "3"};
  EXPECT_EQ(seen, expected);

  // 100000 arrays around one number make 100001 values. A walk that called itself for each level
  // could run out of stack here.
  json deep = 0;
  for (int i = 0; i < 100000; ++i) deep = json::array({std::move(deep)});
  std::size_t count = 0;
  walk_values(deep, [&](const json&) { ++count; });
  EXPECT_EQ(count, 100001u);
  // An ordered tree is walked in the order its members were written, not sorted.
  const ordered_json ordered = ordered_json::parse(R"({"z": {"y": 1}, "a": [2]})");
  std::vector<std::string> ordered_seen;
  // A plain json would sort "a" before "z" and give [2] ahead of {"y":1}.
  walk_values(ordered, [&](const ordered_json& v) { ordered_seen.push_back(v.dump()); });
  EXPECT_EQ(ordered_seen,
            (std::vector<std::string>{ordered.dump(), R"({"y":1})", "1", "[2]", "2"}));

  // nlohmann's own destructor recurses; unwind the tree by hand.
  while (deep.is_array() && !deep.empty()) {
    // Each turn moves the only element out first, so the array that is then replaced holds just a
    // null and is freed without going deeper.
    json inner = std::move(deep[0]);
    deep = std::move(inner);
  }
}

}  // namespace
}  // namespace pellora::backend
