// "about_user" and "answer_style" on POST /chat/stream, through a real BackendServer whose
// upstream is the fake Responses API: what the upstream receives with and without them.
#include "backend/api/chat_user_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/api/chat_stream.h"
#include "tests/backend/chat_harness.h"

namespace pellora::backend {
namespace {

using chat_testing::chat_body;
using chat_testing::ChatHarness;
using chat_testing::json;
using test_support::Reply;

// The bytes the upstream received for one answer to `extra` on top of the plain body.
std::string upstream_body_for(const json& extra) {
  // A fresh harness for each call, so the fake has recorded this request alone and the bytes of
  // two calls can be compared.
  ChatHarness h;
  h.fake.push(Reply::stream({.deltas = {"ok"}}));
  const auto answer = h.post_stream(chat_body("Hello", extra));
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning a
  // string cannot do. The last line therefore handles an empty record itself.
  EXPECT_EQ(answer.status, 200) << answer.body;
  const auto raw = h.fake.raw_requests();
  EXPECT_EQ(raw.size(), 1u);
  return raw.empty() ? std::string() : raw[0];
}

TEST(ChatUserTexts, WithoutTextsTheUpstreamBodyIsByteForByteUnchanged) {
  // Checked once by content against the expected object, then used as the byte reference for the
  // blank texts below.
  const std::string plain = upstream_body_for(json::object());
  // Today's body, written out: the user texts add nothing when absent.
  const json expected = {{"model", "gpt-5.4-mini"},
                         {"instructions", chat_instructions("balanced")},
                         {"input", json::array({{{"role", "user"}, {"content", "Hello"}}})},
                         {"stream", true}};
  EXPECT_EQ(json::parse(plain), expected);
  EXPECT_EQ(plain.find("About the user"), std::string::npos);

  const struct {
    const char* name;
    json extra;
  } cases[] = {
      {"empty", {{"about_user", ""}, {"answer_style", ""}}},
      {"blank", {{"about_user", "  \n "}, {"answer_style", "\t"}}},
      {"only one empty", {{"about_user", ""}}},
  };
  for (const auto& c : cases) {
    // Compared as bytes, so even an added empty member or a different member order would show.
    // This needs a body with nothing in it that varies between servers or requests.
    EXPECT_EQ(upstream_body_for(c.extra), plain) << c.name;
  }
}

TEST(ChatUserTexts, SetTextsFollowThePartsInstructionsUnderTheirHeadings) {
  // Built by the same function the server side offers, so the test fixes what is appended and not
  // the wording of the base. The length must match the "response_length" set in the loop.
  const std::string base = chat_instructions("concise");
  const struct {
    const char* name;
    json extra;
    std::string instructions;
  } cases[] = {
      {"about only",
       {{"about_user", "Nurse in Lyon, metric units."}},
       base + "\n\nAbout the user:\nNurse in Lyon, metric units."},
      {"style only",
       {{"answer_style", "  Short, in French.  "}},
       base + "\n\nThe user asks that answers be:\nShort, in French."},
      {"both",
       {{"about_user", "Rust developer ✓"}, {"answer_style", "Bullet points."}},
       base + "\n\nAbout the user:\nRust developer ✓\n\nThe user asks that answers be:\nBullet "
              "points."},
  };
  for (const auto& c : cases) {
    // The row is const, so the response length goes into a copy.
    json extra = c.extra;
    extra["response_length"] = "concise";
    const json sent = json::parse(upstream_body_for(extra));
    EXPECT_EQ(sent["instructions"], c.instructions) << c.name;
    // Nothing else in the body changes.
    EXPECT_EQ(sent.size(), 4u) << c.name;
    EXPECT_EQ(sent["input"][0]["content"], "Hello") << c.name;
  }
}

TEST(ChatUserTexts, TextsPastTheBoundAre422AndNothingGoesUpstream) {
  const std::string at_bound(MAX_USER_TEXT_CODE_POINTS, 'x');
  std::string multibyte;
  // Twice as many bytes as the bound has code points, yet accepted: the limit counts code points.
  // One more letter tips it over.
  for (std::size_t i = 0; i < MAX_USER_TEXT_CODE_POINTS; ++i) multibyte += "é";
  // The member is null in the accepted rows and is read only in the 422 branch.
  const struct {
    const char* name;
    json extra;
    int status;
    const char* member;
  } cases[] = {
      {"about at bound", {{"about_user", at_bound}}, 200, nullptr},
      {"style at bound in two-byte letters", {{"answer_style", multibyte}}, 200, nullptr},
      {"about past bound", {{"about_user", at_bound + "x"}}, 422, "about_user"},
      {"style past bound", {{"answer_style", multibyte + "é"}}, 422, "answer_style"},
      {"about not a string", {{"about_user", 5}}, 422, "about_user"},
      {"style null", {{"answer_style", nullptr}}, 422, "answer_style"},
  };
  for (const auto& c : cases) {
    // One harness per row keeps the request count starting at zero, and a reply left over from a
    // refused row cannot serve the next one.
    ChatHarness h;
    h.fake.push(Reply::stream({.deltas = {"ok"}}));
    const auto answer = h.post_stream(chat_body("Hello", c.extra));
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body.substr(0, 300);
    if (c.status == 422) {
      EXPECT_EQ(h.fake.request_count(), 0u) << c.name;
      const json detail = answer.detail();
      // Stops before detail[0] is read from something that is not a filled list.
      ASSERT_TRUE(detail.is_array() && !detail.empty()) << c.name;
      EXPECT_EQ(detail[0]["loc"], json::array({"body", c.member})) << c.name;
    } else {
      EXPECT_EQ(h.fake.request_count(), 1u) << c.name;
    }
  }
}

}  // namespace
}  // namespace pellora::backend
