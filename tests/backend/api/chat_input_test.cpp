// What POST /chat/stream sends upstream: instructions, history items, attachment parts, the
// web-search tool; and the attachment checks that refuse a request before any line is sent.
#include <gtest/gtest.h>

#include <string>

#include "backend/api/chat_stream.h"
#include "backend/base/base64.h"
#include "tests/backend/chat_harness.h"

namespace pellora::backend {
namespace {

using chat_testing::chat_body;
using chat_testing::ChatHarness;
using chat_testing::json;
using chat_testing::ordered_json;
using test_support::Reply;

// A full copy of the expected text, compared character by character, so a change of the service's
// wording or line breaks must be repeated here. It ends without a newline; the test adds the blank
// line before the length sentence itself.
constexpr const char* kChatInstructions =
    "You are the built-in AI assistant inside Pellora. Give accurate, practical,\n"
    "well-structured answers. Use Markdown for headings, emphasis, lists, links, and\n"
    "tables when it improves readability. When web search is enabled and current or\n"
    "niche information matters, use it and ground factual claims in sources. Do not\n"
    "mention internal API implementation details. Be honest about uncertainty.";

json attachment(const std::string& filename, const std::string& mime, const std::string& data) {
  return {{"filename", filename}, {"mime_type", mime}, {"data_base64", data}};
}

// The body the fake received for the one request the test made.
json sent_upstream(const ChatHarness& h) {
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
  // test therefore runs on after a failure, and the next line has to cope with an empty list by
  // returning null.
  EXPECT_EQ(h.fake.request_count(), 1u);
  return h.fake.requests().empty() ? json() : h.fake.requests().front();
}

// Sends one request per length through a single harness and compares the whole instructions
// string, so additional text before, between or after the two parts fails as well.
TEST(ChatInstructions, EveryResponseLengthAddsItsSentenceAfterABlankLine) {
  struct Case {
    const char* length;
    const char* sentence;
  };
  // The last length is in upper case on purpose: it must be accepted and give the normal sentence
  // for detailed answers.
  const Case cases[] = {
      {"concise",
       "Answer directly and briefly. Prefer roughly 100-250 words unless the task genuinely "
       "requires more."},
      {"balanced",
       "Give a balanced amount of detail. Prefer roughly 250-600 words, avoiding repetition and "
       "unnecessary background."},
      {"DETAILED",
       "Give a thorough, well-organized answer with the detail needed to fully address the "
       "request."},
  };
  ChatHarness h;
  // A default reply instead of a queued one, since the same harness answers all three requests.
  h.fake.set_default(Reply::output_text("ok"));
  for (const auto& c : cases) {
    const auto answer = h.post_stream(chat_body("Hi", {{"response_length", c.length}}));
    ASSERT_EQ(answer.status, 200) << c.length;
    // The harness is shared by the cases, so the newest request is the one that belongs to this
    // case.
    const json sent = h.fake.requests().back();
    EXPECT_EQ(sent["instructions"], std::string(kChatInstructions) + "\n\n" + c.sentence)
        << c.length;
  }
}

// Compares the full list of top-level keys, so a member added to the upstream body fails here even
// if it does no harm. Three cases cover the search switched off, switched on, and left out, where
// it must default to on.
TEST(ChatUpstreamBody, CarriesOnlyModelInstructionsInputStreamAndTheToolWhenAsked) {
  struct Case {
    const char* name;
    json extra;
    // In the order of the wire, not sorted: the comparison checks the order as well as the set.
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"search_off", {{"web_search", false}}, {"model", "instructions", "input", "stream"}},
      {"search_on", {{"web_search", true}}, {"model", "instructions", "input", "stream", "tools"}},
      {"search_default_on", json::object(), {"model", "instructions", "input", "stream", "tools"}},
  };
  for (const auto& c : cases) {
    // A new harness for each case, because sent_upstream expects exactly one request and the raw
    // body is read at index 0.
    ChatHarness h;
    h.fake.push(Reply::output_text("ok"));
    json body = chat_body("Hi", c.extra);
    // Removes any web_search that chat_body may have put in, so that the default case really sends
    // a request without the member.
    if (!c.extra.contains("web_search")) body.erase("web_search");
    // The blanks around the name must be trimmed before it is sent on; the check below expects
    // "gpt-5.4".
    body["model"] = " gpt-5.4 ";
    ASSERT_EQ(h.post_stream(body).status, 200) << c.name;
    const json sent = sent_upstream(h);
    // Members in the order they were written on the wire.
    const auto raw = nlohmann::ordered_json::parse(h.fake.raw_requests().at(0));
    // Collected from the ordered parse, because the plain json type sorts its members by name and
    // would hide the order sent.
    std::vector<std::string> keys;
    for (auto& [key, value] : raw.items()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(sent["model"], "gpt-5.4") << c.name;
    EXPECT_EQ(sent["stream"], true) << c.name;
    if (sent.contains("tools")) {
      EXPECT_EQ(sent["tools"], json::parse(R"([{"type": "web_search"}])")) << c.name;
    }
  }
}

// Roles are normalised but content is not: " User " arrives as "user", while the blanks around
// "first" and the line break in the answer survive. Without attachments the content stays a plain
// string and is not turned into a list of parts.
TEST(ChatUpstreamBody, HistoryBecomesPlainItemsInOrderWithContentUnchanged) {
  ChatHarness h;
  h.fake.push(Reply::output_text("ok"));
  json body = chat_body();
  body["messages"] = json::array({{{"role", " User "}, {"content", "  first  "}},
                                  {{"role", "assistant"}, {"content", "answer\nwith lines"}},
                                  {{"role", "user"}, {"content", "second ✓"}}});
  ASSERT_EQ(h.post_stream(body).status, 200);
  EXPECT_EQ(sent_upstream(h)["input"], json::parse(R"([
    {"role": "user", "content": "  first  "},
    {"role": "assistant", "content": "answer\nwith lines"},
    {"role": "user", "content": "second ✓"}])"));
}

TEST(ChatAttachmentParts, EachFileBecomesItsPartBeforeTheText) {
  // Only the first bytes resemble the real formats. The expected part follows from the MIME type
  // and the file name, so the contents need not be valid files.
  const std::string png = base64_encode("\x89PNG fake image");
  const std::string pdf = base64_encode("%PDF-1.7 fake");
  const std::string txt = base64_encode("plain text");
  struct Case {
    const char* name;
    json file;
    json part;
  };
  // The cases pin which property decides what. A MIME type starting with "image/" in lower case
  // gives an input_image; "IMAGE/PNG" does not match and becomes an input_file. For files,
  // "detail" depends on the name ending in .pdf in either case: REPORT.PDF gets it, while
  // report.bin does not, although its MIME type is application/pdf.
  const Case cases[] = {
      {"image",
       attachment("shot.png", "image/png", png),
       {{"type", "input_image"},
        {"image_url", "data:image/png;base64," + png},
        {"detail", "auto"}}},
      {"pdf_upper_case_name",
       attachment("REPORT.PDF", "application/pdf", pdf),
       {{"type", "input_file"},
        {"filename", "REPORT.PDF"},
        {"file_data", "data:application/pdf;base64," + pdf},
        {"detail", "auto"}}},
      {"text_file",
       attachment("notes.txt", "text/plain", txt),
       {{"type", "input_file"},
        {"filename", "notes.txt"},
        {"file_data", "data:text/plain;base64," + txt}}},
      {"pdf_mime_without_pdf_name",
       attachment("report.bin", "application/pdf", pdf),
       {{"type", "input_file"},
        {"filename", "report.bin"},
        {"file_data", "data:application/pdf;base64," + pdf}}},
      {"image_prefix_compared_as_written",
       attachment("shot.png", "IMAGE/PNG", png),
       {{"type", "input_file"},
        {"filename", "shot.png"},
        {"file_data", "data:IMAGE/PNG;base64," + png}}},
  };
  for (const auto& c : cases) {
    ChatHarness h;
    h.fake.push(Reply::output_text("ok"));
    ASSERT_EQ(h.post_stream(chat_body("Look", {{"attachments", {c.file}}})).status, 200) << c.name;
    // Attachments turn the content of the last message into a list of parts, which is why it is
    // read from the end of the input.
    const json content = sent_upstream(h)["input"].back()["content"];
    // Stops the test here if the count is wrong, since the next checks index both parts.
    ASSERT_EQ(content.size(), 2u) << c.name;
    EXPECT_EQ(content[0], c.part) << c.name;
    EXPECT_EQ(content[1], json({{"type", "input_text"}, {"text", "Look"}})) << c.name;
  }
}

// Two files of different kinds show that parts follow the order of the request and are not grouped
// by type. The empty message text is replaced by a fixed prompt, which still comes after the
// files.
TEST(ChatAttachmentParts, EmptyTextGetsTheDefaultPromptAndOrderIsKept) {
  ChatHarness h;
  h.fake.push(Reply::output_text("ok"));
  const std::string a = base64_encode("first"), b = base64_encode("second");
  const json files = {attachment("a.txt", "text/plain", a), attachment("b.png", "image/png", b)};
  json body = chat_body("", {{"attachments", files}});
  // Put at the front so that the user's message stays last, where attachments are added. The
  // earlier message must keep its plain string content.
  body["messages"].insert(body["messages"].begin(),
                          json({{"role", "assistant"}, {"content", "earlier"}}));
  ASSERT_EQ(h.post_stream(body).status, 200);
  const json input = sent_upstream(h)["input"];
  ASSERT_EQ(input.size(), 2u);
  EXPECT_EQ(input[0], json({{"role", "assistant"}, {"content", "earlier"}}));
  EXPECT_EQ(input[1]["role"], "user");
  const json content = input[1]["content"];
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0]["filename"], "a.txt");
  EXPECT_EQ(content[1]["image_url"], "data:image/png;base64," + b);
  EXPECT_EQ(content[2],
            json({{"type", "input_text"}, {"text", "Please analyze the attached file(s)."}}));
}

// The files belong to a closing user message, so with an assistant message last they are dropped
// before any check. Both files would otherwise be refused: the first is not Base64, and the second
// has 22020096 characters, which decode to 16515072 bytes, above the default limit of 15728640.
TEST(ChatAttachmentParts, IgnoredWhenTheLastMessageIsTheAssistants) {
  ChatHarness h;
  h.fake.push(Reply::output_text("ok"));
  json body = chat_body("question");
  // Makes the assistant's message the last one, which is the condition under test.
  body["messages"].push_back({{"role", "assistant"}, {"content", "answer"}});
  // Neither decoded nor checked: broken data and an oversized file pass unnoticed.
  body["attachments"] = {
      attachment("bad.txt", "text/plain", "not base64!"),
      attachment("big.bin", "application/octet-stream", std::string(21 * 1024 * 1024, 'A'))};
  ASSERT_EQ(h.post_stream(body).status, 200);
  EXPECT_EQ(sent_upstream(h)["input"], json::parse(R"([
    {"role": "user", "content": "question"}, {"role": "assistant", "content": "answer"}])"));
}

// Refusals come before any line and cost no model call.
struct RefusalCase {
  const char* name;
  json files;
  int status;
  // Compared as a whole, so the file name must come back exactly as it was sent, non-ASCII letters
  // included.
  std::string detail;
};

// Runs all cases against one harness and queues no reply, because no case may reach the upstream.
// The request count is checked once at the end and covers them all.
void expect_refusals(const Settings& settings, const std::vector<RefusalCase>& cases) {
  ChatHarness h(settings);
  for (const auto& c : cases) {
    const auto answer = h.post_stream(chat_body("See files", {{"attachments", c.files}}));
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.detail(), c.detail) << c.name << ": " << answer.body.substr(0, 200);
    // A refusal's JSON body may itself be read as a line, so lines need not be empty; what must be
    // absent is the "type" member that stream lines carry.
    EXPECT_TRUE(answer.lines.empty() || !answer.lines[0].contains("type")) << c.name;
  }
  EXPECT_EQ(h.fake.request_count(), 0u);
  EXPECT_TRUE(h.healthy());
}

// Decoding is strict: no line breaks, blanks, missing or surplus padding, and no URL-safe letters.
// Each case breaks one rule, for example "-_-_" has a valid length of four and fails only by its
// alphabet. With several files the first bad one in request order is named.
TEST(ChatAttachmentChecks, InvalidBase64IsRefusedNamingTheFile) {
  // Twelve bytes encode to 16 characters without padding, so the line break added in the cases is
  // their only defect. The split after 8 characters falls between two groups of four.
  const std::string good = base64_encode("hello world!");
  expect_refusals(
      Settings{},
      {
          {"line_break",
           {attachment("a.txt", "text/plain", good.substr(0, 8) + "\n" + good.substr(8))},
           400,
           "Invalid attachment data: a.txt"},
          {"crlf_at_end",
           {attachment("b.txt", "text/plain", good + "\r\n")},
           400,
           "Invalid attachment data: b.txt"},
          {"missing_padding",
           {attachment("c.txt", "text/plain", "aGk")},
           400,
           "Invalid attachment data: c.txt"},
          {"too_much_padding",
           {attachment("d.txt", "text/plain", "aA===")},
           400,
           "Invalid attachment data: d.txt"},
          {"padding_inside",
           {attachment("e.txt", "text/plain", "aA==aGk=")},
           400,
           "Invalid attachment data: e.txt"},
          {"blank",
           {attachment("f.txt", "text/plain", "aGk gaGk=")},
           400,
           "Invalid attachment data: f.txt"},
          {"url_safe_alphabet",
           {attachment("g.txt", "text/plain", "-_-_")},
           400,
           "Invalid attachment data: g.txt"},
          {"unicode_name",
           {attachment("Ünïcødé €.txt", "text/plain", "%%%%")},
           400,
           "Invalid attachment data: Ünïcødé €.txt"},
          {"first_failure_answers",
           {attachment("ok.txt", "text/plain", good), attachment("bad1.txt", "text/plain", "!!!!"),
            attachment("bad2.txt", "text/plain", "????")},
           400,
           "Invalid attachment data: bad1.txt"},
      });
}

// Files are checked one after the other, and the first failure answers. 2600 + 2401 = 5001 exceeds
// the total although each file is within its own limit; 2999 and 3001 exceed both limits, but the
// per-file message wins. An oversized file before a broken one gives 413, and the reverse order
// gives 400.
TEST(ChatAttachmentChecks, LimitsCountDecodedBytesAndAreStrict) {
  Settings settings;
  settings.max_attachment_bytes = 3000;
  settings.max_total_attachment_bytes = 5000;
  // Takes the decoded size. A file of 3000 bytes is sent as 4000 characters, so the passing case
  // below would fail if the limit were applied to the encoded text.
  const auto file = [](const char* name, std::size_t bytes) {
    return attachment(name, "application/octet-stream", base64_encode(std::string(bytes, 'x')));
  };
  expect_refusals(
      settings,
      {
          {"one_byte_over", {file("big.bin", 3001)}, 413, "big.bin exceeds the per-file limit."},
          {"total_over_at_second",
           {file("a.bin", 2600), file("b.bin", 2401)},
           413,
           "Combined attachments exceed the request limit."},
          {"per_file_before_total",
           {file("a.bin", 2999), file("c.bin", 3001)},
           413,
           "c.bin exceeds the per-file limit."},
          {"bad_data_after_too_big",
           {file("d.bin", 3001), attachment("e.bin", "text/plain", "!!!!")},
           413,
           "d.bin exceeds the per-file limit."},
          {"too_big_after_bad_data",
           {attachment("e.bin", "text/plain", "!!!!"), file("d.bin", 3001)},
           400,
           "Invalid attachment data: e.bin"},
      });

  // At the limits exactly, everything passes.
  ChatHarness h(settings);
  h.fake.push(Reply::output_text("ok"));
  // 3000 is exactly the per-file limit and 3000 + 2000 = 5000 exactly the total, so a check with
  // >= in place of > would be caught here.
  const json files = {file("a.bin", 3000), file("b.bin", 2000)};
  EXPECT_EQ(h.post_stream(chat_body("See files", {{"attachments", files}})).status, 200);
  EXPECT_EQ(h.fake.request_count(), 1u);
}

// Pins the default limits as byte counts: 15 MiB is 15728640, and one byte more is refused. Two
// files of 14 MiB are each allowed, but their 29360128 bytes together exceed 25 MiB, which is
// 26214400. The file of exactly 15 MiB must reach the upstream with its 20971520 Base64
// characters, four for every three bytes and no padding.
TEST(ChatAttachmentChecks, DefaultLimitsAt15And25MiB) {
  const auto file = [](const char* name, std::size_t bytes) {
    return attachment(name, "application/octet-stream", base64_encode(std::string(bytes, '\x01')));
  };
  expect_refusals(Settings{}, {
                                  {"one_byte_over_15MiB",
                                   {file("over.bin", 15728641)},
                                   413,
                                   "over.bin exceeds the per-file limit."},
                                  {"two_14MiB_files",
                                   {file("a.bin", 14 << 20), file("b.bin", 14 << 20)},
                                   413,
                                   "Combined attachments exceed the request limit."},
                              });
  ChatHarness h;
  h.fake.push(Reply::output_text("ok"));
  const auto answer =
      h.post_stream(chat_body("x", {{"attachments", {file("exact.bin", 15728640)}}}));
  EXPECT_EQ(answer.status, 200);
  // Has to hold before the first request is indexed below.
  ASSERT_EQ(h.fake.request_count(), 1u);
  // The Base64 text travels exactly as received, never re-encoded.
  EXPECT_EQ(h.fake.requests()[0]["input"][0]["content"][0]["file_data"].get<std::string>().size(),
            std::string("data:application/octet-stream;base64,").size() + 20971520);
}

// The text is valid Base64, as its length is a multiple of four, and decodes to 30000000 bytes.
// With a line break added the same data gives 400 instead of 413, so within one file invalid data
// is reported ahead of the size. That the backend stays up is shown by the health check at the end
// of expect_refusals.
TEST(ChatAttachmentChecks, HugeAttachmentIsRefusedAndTheBackendStaysUp) {
  // 40 MB of Base64 in one file: above both default limits, refused by the first.
  const std::string huge(40 * 1000 * 1000, 'Q');
  expect_refusals(Settings{}, {
                                  {"40MB",
                                   {attachment("huge.bin", "text/plain", huge)},
                                   413,
                                   "huge.bin exceeds the per-file limit."},
                                  {"40MB_with_line_break_at_end",
                                   {attachment("huge.txt", "text/plain", huge + "\n")},
                                   400,
                                   "Invalid attachment data: huge.txt"},
                              });
}

}  // namespace
}  // namespace pellora::backend
