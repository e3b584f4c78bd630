// The HTTP interface end to end: a real server on an ephemeral loopback port, a real client.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/api/guards.h"
#include "backend/base/log.h"
#include "backend/limits/rate_limiter.h"
#include "tests/backend/backend_test_env.h"

namespace pellora::backend {
namespace {

using nlohmann::json;
using testing::ManualClock;
using testing::RunningServer;

const char* const JSON = "application/json";

// Everything but the token keeps its Settings default, so a server built from this has no OpenAI
// key. An empty token means that none is required.
Settings with_token(const std::string& token) {
  Settings s;
  s.backend_token = token;
  return s;
}

httplib::Headers token_header(const std::string& token) {
  return {{"X-Pellora-Token", token}};
}

// An empty `model` leaves the key out of the body instead of sending an empty string, so the
// server falls back to its default model. HttpDefaults depends on this.
std::string clarify_body(const std::string& model = "") {
  json b = {{"original_question", "plan a trip"}};
  if (!model.empty()) b["model"] = model;
  return b.dump();
}

std::string chat_body(const std::string& model = "") {
  // The brace depth matters: nlohmann::json turns a list of string-first pairs into an object and
  // other lists into arrays. The extra pair of braces makes "messages" an array holding one
  // object; with one pair less it would be the object itself.
  json b = {{"messages", {{{"role", "user"}, {"content", "hello"}}}}};
  if (!model.empty()) b["model"] = model;
  return b.dump();
}

// Compares the raw text because clients see key order and spacing, and parsing into nlohmann::json
// would lose both.
TEST(HttpHealth, BodiesInOrderWithSpacing) {
  Settings s;
  // Setting a key turns "openai_key_configured" to true. The comparison with the whole body then
  // shows that only this flag, and not the key, is in the answer.
  s.openai_api_key = "sk-never-shown";
  RunningServer srv(s);
  auto cli = srv.client();
  auto health = cli.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(health->body,
            "{\"status\": \"ok\", \"service\": \"Pellora Backend\", \"version\": "
            "\"1.3.5-prototype\", \"default_model\": \"gpt-5.4-mini\", "
            "\"openai_key_configured\": true, \"token_required\": false}");
  auto models = cli.Get("/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200);
  const json m = json::parse(models->body);
  EXPECT_EQ(m["default_model"], "gpt-5.4-mini");
  ASSERT_EQ(m["models"].size(), 4u);
  // Compared as parsed JSON, so the order of the three fields does not matter here, but an
  // additional field would fail.
  EXPECT_EQ(m["models"][0], (json{{"id", "gpt-5.4-nano"},
                                  {"label", "GPT-5.4 Nano"},
                                  {"description", "Fastest and lowest-cost option"}}));
  EXPECT_EQ(m["models"][3]["id"], "gpt-5.5");
  EXPECT_EQ(models->body.find("per_million"), std::string::npos);  // prices stay inside
  // Position 1 is right behind the opening brace, so "default_model" has to be the first key and
  // "models" the second.
  EXPECT_EQ(models->body.find("\"default_model\": \"gpt-5.4-mini\", \"models\": ["), 1u);
}

TEST(HttpAccessToken, HealthAndModelsTable) {
  // The wrong tokens are near misses of "s3cret": another case, one character short and one
  // character long. With no token configured, a request passes whether or not it sends one.
  struct Case {
    std::string configured;
    // nullopt sends no header at all, which is not the same as a header with an empty value; the
    // next test covers the empty value.
    std::optional<std::string> sent;
    int status;
  } cases[] = {
      {"", std::nullopt, 200},    {"", "anything", 200},     {"s3cret", std::nullopt, 401},
      {"s3cret", "wrong", 401},   {"s3cret", "S3CRET", 401}, {"s3cret", "s3cre", 401},
      {"s3cret", "s3cret!", 401}, {"s3cret", "s3cret", 200},
  };
  for (const auto& c : cases) {
    // The configured token is part of the Settings a server starts with, so every row needs a
    // server of its own.
    RunningServer srv(with_token(c.configured));
    auto cli = srv.client();
    for (const char* path : {"/health", "/models"}) {
      auto res = c.sent ? cli.Get(path, token_header(*c.sent)) : cli.Get(path);
      ASSERT_TRUE(res);
      SCOPED_TRACE(std::string(path) + " configured '" + c.configured + "' sent '" +
                   c.sent.value_or("<none>") + "'");
      EXPECT_EQ(res->status, c.status);
      if (c.status == 401) {
        // Nothing about the token leaks.
        EXPECT_EQ(res->body, "{\"detail\": \"Invalid Pellora access token.\"}");
      } else if (std::string(path) == "/health") {
        // The flag follows the configuration and not the request: with nothing configured it is
        // false even when the client sent "anything".
        EXPECT_EQ(json::parse(res->body)["token_required"], !c.configured.empty());
      }
    }
  }
}

// HTTP header names ignore case, so two spellings of the name pass with the right value, while
// "S3cret" fails on one capital letter. A name with one letter more, or the token under
// Authorization, counts as no token.
TEST(HttpAccessToken, HeaderNameInAnyCaseValueExactly) {
  struct Case {
    const char* name;
    const char* value;
    int status;
  } cases[] = {
      {"x-pellora-token", "s3cret", 200},  {"X-PELLORA-TOKEN", "s3cret", 200},
      {"x-Pellora-token", "S3cret", 401},  {"X-Pellora-Token", "", 401},
      {"X-Pellora-Tokens", "s3cret", 401}, {"Authorization", "s3cret", 401},
  };
  RunningServer srv(with_token("s3cret"));
  auto cli = srv.client();
  for (const auto& c : cases) {
    auto res = cli.Get("/health", {{c.name, c.value}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.name << ": '" << c.value << "'";
  }
}

// Checks the result for all 64 ordered pairs of the eight samples, equal pairs included. It does
// not measure time.
TEST(HttpAccessToken, ConstantTimeCompareMatchesEquality) {
  // The explicit length 3 keeps the bytes behind the NUL; without it the string would end after
  // "a". A comparison that stopped at the NUL would then call this sample equal to "a".
  const std::string samples[] = {"", "a", "b", "ab", "abc", "abd", std::string("a\0b", 3), "A"};
  for (const auto& x : samples) {
    for (const auto& y : samples) EXPECT_EQ(constant_time_equals(x, y), x == y);
  }
}

// Every row of the failure table that the frame itself answers (no OpenAI key here).
TEST(HttpStatus, ClarifyAndChatStreamTable) {
  // Read together, the rows fix the order of the checks: body (422), token (401), model (400),
  // then the missing key (503). "{}" with a wrong token gives 422, and "GPT-5.4" gives 400
  // although the key is missing too. " gpt-5.4 " gets as far as 503, so spaces around a model name
  // are dropped while its case has to match.
  struct Case {
    const char* path;
    std::string body;
    std::optional<std::string> token;
    int status;
    std::string detail;  // checked when the detail is text
  } cases[] = {
      {"/clarify", "{}", "wrong", 422, ""},  // validation runs before the token
      {"/clarify", clarify_body(), std::nullopt, 401, "Invalid Pellora access token."},
      {"/clarify", clarify_body(), "wrong", 401, "Invalid Pellora access token."},
      {"/clarify", clarify_body("GPT-5.4"), "tok", 400, "Unsupported model: GPT-5.4"},
      {"/clarify", clarify_body(" gpt-5.4 "), "tok", 503,
       "OPENAI_API_KEY is not configured on the backend."},
      {"/chat/stream", "{\"messages\": []}", std::nullopt, 422, ""},
      {"/chat/stream", chat_body(), std::nullopt, 401, "Invalid Pellora access token."},
      {"/chat/stream", chat_body("gpt-4o"), "tok", 400, "Unsupported model: gpt-4o"},
  };
  RunningServer srv(with_token("tok"));
  auto cli = srv.client();
  ScopedLogCapture quiet;
  for (const auto& c : cases) {
    auto res = c.token ? cli.Post(c.path, token_header(*c.token), c.body, JSON)
                       : cli.Post(c.path, c.body, JSON);
    ASSERT_TRUE(res);
    SCOPED_TRACE(std::string(c.path) + " " + c.body + " -> " + res->body);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    const json body = json::parse(res->body);
    // Validation failures carry a list of entries in "detail", the other refusals plain text. The
    // rows with 422 therefore leave their text empty, and only the shape is checked.
    if (c.status == 422) {
      ASSERT_TRUE(body["detail"].is_array());
      EXPECT_FALSE(body["detail"].empty());
    } else {
      // Comparing the whole object also rules out any further key beside "detail".
      EXPECT_EQ(body, (json{{"detail", c.detail}}));
    }
  }
}

// The missing key that gives /clarify a 503 shows up here inside a 200 response, as the second
// line of the body. A client of the stream has to read the lines and cannot go by the status
// alone.
TEST(HttpStream, NoKeyGivesStartThenErrorWithStatus200) {
  RunningServer srv(Settings{});
  auto cli = srv.client();
  ScopedLogCapture capture;
  // The model goes out with spaces around it and comes back trimmed in the start line. The request
  // id sent here has to return twice, in the response header and in that same line.
  auto res =
      cli.Post("/chat/stream", {{"X-Request-Id", "desk-7f3a"}}, chat_body(" gpt-5.4 "), JSON);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(res->get_header_value("X-Request-Id"), "desk-7f3a");
  EXPECT_EQ(res->body,
            "{\"type\": \"start\", \"model\": \"gpt-5.4\", \"request_id\": \"desk-7f3a\"}\n"
            "{\"type\": \"error\", \"message\": \"AI request failed (HTTPException).\", "
            "\"reason\": \"OPENAI_API_KEY is not configured on the backend.\"}\n");
  const auto records = capture.records();
  ASSERT_FALSE(records.empty());
  // The failure has to be the last record captured, so nothing may be logged after it for this
  // request.
  EXPECT_NE(records.back().find(" ERROR Chat stream failed"), std::string::npos);
}

// A default model that is not in the catalog does not keep the server from starting, and both GET
// routes report it as it is. It is refused only when a request without a model falls back to it.
TEST(HttpDefaults, ModelOutsideTheCatalog) {
  Settings s;
  s.default_model = "gpt-9";
  RunningServer srv(s);
  auto cli = srv.client();
  EXPECT_EQ(json::parse(cli.Get("/health")->body)["default_model"], "gpt-9");
  EXPECT_EQ(json::parse(cli.Get("/models")->body)["default_model"], "gpt-9");
  // Both bodies are built without a model, which is what brings the default into play.
  for (const auto& [path, body] :
       {std::pair{"/clarify", clarify_body()}, std::pair{"/chat/stream", chat_body()}}) {
    auto res = cli.Post(path, body, JSON);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "{\"detail\": \"Unsupported model: gpt-9\"}");
  }
}

TEST(HttpRateLimit, SlidingWindowOfSixtySeconds) {
  ManualClock clock;
  ServerOptions options;
  // The window moves only when the test advances this clock, so the real time taken by more than a
  // hundred requests has no influence on the counts.
  options.monotonic_clock = clock.fn();
  RunningServer srv(with_token("tok"), options);
  auto cli = srv.client();
  ScopedLogCapture quiet;
  // The model is a parameter so that the same call can also provoke the 400 for an unknown one.
  const auto clarify = [&](const std::string& model = "gpt-5.4-mini") {
    return cli.Post("/clarify", token_header("tok"), clarify_body(model), JSON)->status;
  };
  // 401s and the GET routes are not counted.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(cli.Post("/clarify", clarify_body(), JSON)->status, 401);
    EXPECT_EQ(cli.Get("/health", token_header("tok"))->status, 200);
  }
  // A model refusal takes a place; so do the 503s and the streams.
  EXPECT_EQ(clarify("nope"), 400);
  // With the refused model before them, these 29 make thirty places taken at second 0.
  for (int i = 0; i < 29; ++i) EXPECT_EQ(clarify(), 503);
  clock.advance(30);
  for (int i = 0; i < 30; ++i) {
    // Thirty more at second 30 fill the limit of sixty. The streams answer 200 even without a key,
    // but each takes a place like any other request.
    EXPECT_EQ(cli.Post("/chat/stream", token_header("tok"), chat_body(), JSON)->status, 200);
  }
  EXPECT_EQ(clarify(), 429);  // the sixty-first
  auto refused = cli.Post("/chat/stream", token_header("tok"), chat_body(), JSON);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, "{\"detail\": \"Too many requests. Try again in about one minute.\"}");
  // The GET routes answer even while the limit is used up.
  EXPECT_EQ(cli.Get("/models", token_header("tok"))->status, 200);
  clock.advance(30);  // the first thirty are exactly 60 s old: they still count
  EXPECT_EQ(clarify(), 429);
  clock.advance(0.001);  // now they are older
  // At 60.001 s the thirty requests of second 0 have left the window and the thirty streams of
  // second 30 are still in it. So exactly thirty places are free, and the one after them is
  // refused again.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(clarify(), 503);
  EXPECT_EQ(clarify(), 429);
}

// Uses RateLimiter directly, without a server. A refusal is an exception here, which the HTTP
// tests see as status 429.
TEST(HttpRateLimit, RefusedRequestsAreNotRecorded) {
  ManualClock clock;
  // With a limit of two, the first two calls for "a" fill its window and the third one throws.
  RateLimiter limiter(2, clock.fn());
  limiter.rate_limit("a");
  limiter.rate_limit("a");
  limiter.rate_limit("b");  // windows are per address
  for (int i = 0; i < 5; ++i) EXPECT_THROW(limiter.rate_limit("a"), std::exception);
  // 60.5 s is past the sixty seconds for which a request counts, so both places for "a" are free
  // again.
  clock.advance(60.5);
  EXPECT_NO_THROW(limiter.rate_limit("a"));
  EXPECT_NO_THROW(limiter.rate_limit("a"));
}

TEST(HttpCors, PreflightAndSimpleRequests) {
  RunningServer srv(Settings{});
  auto cli = srv.client();
  struct Case {
    std::string origin;
    std::string method;
    std::string headers;
    int status;
    bool allow_origin;
  } cases[] = {
      {"http://127.0.0.1", "POST", "Content-Type, X-Pellora-Token", 200, true},
      {"http://localhost", "GET", "x-pellora-token", 200, true},
      {"http://localhost:3000", "POST", "Content-Type", 400, false},
      {"https://localhost", "GET", "", 400, false},
      {"http://evil.example", "GET", "", 400, false},
      {"http://127.0.0.1", "DELETE", "", 400, true},
      {"http://127.0.0.1", "POST", "Authorization", 400, true},
  };
  for (const auto& c : cases) {
    httplib::Headers h = {{"Origin", c.origin}, {"Access-Control-Request-Method", c.method}};
    // An empty string leaves the header out, as a browser does when a request has no special
    // headers to announce.
    if (!c.headers.empty()) h.emplace("Access-Control-Request-Headers", c.headers);
    auto res = cli.Options("/chat/stream", h);
    ASSERT_TRUE(res);
    SCOPED_TRACE(c.origin + " " + c.method + " " + c.headers);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->has_header("Access-Control-Allow-Origin"), c.allow_origin);
    if (c.allow_origin) {
      // The answer repeats the caller's own origin and not "*".
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.origin);
    }
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Credentials"));
    if (c.status == 200) {
      // The answer lists everything that is permitted, not just what was asked for: the row that
      // asks for GET is told "GET, POST" as well.
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET, POST");
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"),
                "Content-Type, X-Pellora-Token");
    }
  }
  auto allowed = cli.Get("/health", {{"Origin", "http://localhost"}});
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), "http://localhost");
  // A plain request from an origin that is not permitted is still served. Only the header is
  // missing, and it is the browser that then keeps the page from reading the answer.
  auto other = cli.Get("/health", {{"Origin", "http://127.0.0.1:8080"}});
  EXPECT_EQ(other->status, 200);
  EXPECT_FALSE(other->has_header("Access-Control-Allow-Origin"));
}

TEST(HttpRouting, NotFoundAndMethodNotAllowed) {
  RunningServer srv(Settings{});
  auto cli = srv.client();
  const std::string not_found = "{\"detail\": \"Not Found\"}";
  const std::string not_allowed = "{\"detail\": \"Method Not Allowed\"}";
  // `call` is a function so that each request is sent inside the loop, next to its checks. `body`
  // is a reference to one of the two strings above, which therefore have to be declared before the
  // table and outlive it.
  struct Case {
    std::function<httplib::Result()> call;
    int status;
    const std::string& body;
  } cases[] = {
      {[&] { return cli.Get("/nope"); }, 404, not_found},
      {[&] { return cli.Get("/health/"); }, 404, not_found},
      {[&] { return cli.Post("/docs", "{}", JSON); }, 404, not_found},
      {[&] { return cli.Get("/clarify"); }, 405, not_allowed},
      {[&] { return cli.Get("/chat/stream"); }, 405, not_allowed},
      {[&] { return cli.Post("/health", "{}", JSON); }, 405, not_allowed},
      {[&] { return cli.Put("/models", "{}", JSON); }, 405, not_allowed},
      {[&] { return cli.Delete("/clarify"); }, 405, not_allowed},
      {[&] { return cli.Options("/health"); }, 405, not_allowed},
  };
  // An unknown path gives 404 whatever the method, and a known path with the wrong method gives
  // 405. Paths match exactly, so "/health/" is unknown. OPTIONS without the preflight headers
  // counts as just another wrong method.
  for (const auto& c : cases) {
    auto res = c.call();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
  // HEAD is a method of its own, not a GET without a body.
  for (const char* path : {"/health", "/models", "/clarify"}) {
    // Only the status is checked, since a response to HEAD carries no body.
    auto res = cli.Head(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405) << path;
  }
}

TEST(HttpBadInput, AlwaysAJson4xxWithDetail) {
  RunningServer srv(Settings{});
  auto cli = srv.client();
  // 100,000 arrays inside each other, closed properly below, so the text is valid JSON. A parser
  // or validator that recursed once per level could run out of stack on it.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // The rows cover broken syntax, bytes that are not UTF-8 (\xc3 announces a second byte that \x28
  // cannot be), extreme depth, a 50 MiB string, numbers too large for their types, nulls, wrong
  // shapes and a wrong content type.
  struct Case {
    std::string body;
    std::string content_type;
  } cases[] = {
      {"", JSON},
      {"not json", JSON},
      {"{\"original_question\": \"\xc3\x28\"}", JSON},
      {"\xff\xfe{}", JSON},
      {deep, JSON},
      {"{\"original_question\": " + deep + "}", JSON},
      {"{\"original_question\": \"" + std::string(50 * 1024 * 1024, 'a') + "\"}", JSON},
      {"{\"original_question\": 1e99999, \"answers\": 99999999999999999999999}", JSON},
      {"{\"original_question\": null, \"model\": null, \"answers\": null}", JSON},
      {"[1, 2, 3]", JSON},
      {"{\"original_question\": \"x\"}", "text/plain"},
      {"{\"messages\": {\"role\": \"user\"}}", JSON},
  };
  ScopedLogCapture quiet;
  // Each body goes to both routes, so one that resembles a request for one route is also tried as
  // the wrong shape for the other.
  for (const char* path : {"/clarify", "/chat/stream"}) {
    for (const auto& c : cases) {
      auto res = cli.Post(path, c.body, c.content_type.c_str());
      // Cut to 40 characters because some of these bodies are megabytes long and would flood the
      // failure message.
      ASSERT_TRUE(res) << path << " " << c.body.substr(0, 40);
      SCOPED_TRACE(std::string(path) + " " + c.body.substr(0, 40));
      EXPECT_GE(res->status, 400);
      EXPECT_LT(res->status, 500);
      // Checked before parsing, because json::parse throws on invalid text and would end the test
      // without showing the body.
      ASSERT_TRUE(json::accept(res->body)) << res->body.substr(0, 200);
      const json body = json::parse(res->body);
      ASSERT_TRUE(body.contains("detail"));
      // Validation entries repeat the offending input, so this bound makes sure that a body of 50
      // MiB is not sent back in the error.
      EXPECT_LT(res->body.size(), 64u * 1024u);
    }
  }
  // The server is still there.
  EXPECT_EQ(cli.Get("/health")->status, 200);
}

TEST(HttpValidation, ErrorEntriesOverTheWire) {
  RunningServer srv(Settings{});
  auto cli = srv.client();
  auto res = cli.Post(
      "/chat/stream",
      R"({"messages": [{"role": "robot"}], "response_length": "LONG", "extra": null})", JSON);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  const json detail = json::parse(res->body)["detail"];
  // Two entries, although the message also has no "content" and the body has an unknown key:
  // neither of these adds an entry of its own.
  ASSERT_EQ(detail.size(), 2u);
  // "loc" is the path to the value: the request body, its "messages", the element at index 0, then
  // "role".
  EXPECT_EQ(detail[0], (json{{"loc", {"body", "messages", 0, "role"}},
                             {"msg", "role must be user or assistant"},
                             {"type", "value_error"},
                             {"input", "robot"}}));
  EXPECT_EQ(detail[1]["msg"], "response_length must be concise, balanced, or detailed");
  EXPECT_EQ(detail[1]["input"], "LONG");
}

}  // namespace
}  // namespace pellora::backend
