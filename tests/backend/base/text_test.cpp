/*
 * Pins down how the UTF-8 helpers and the JSON writers treat text at its edges: empty input,
 * characters of several bytes, and bytes that are not UTF-8. A malformed byte is never fatal here:
 * counting takes it as one character, while cleaning and JSON output turn it into U+FFFD. The
 * whole-value JSON writer is checked against literal text, and the appending writer is then
 * checked against the whole-value one. The tests share no state, so their order does not matter.
 */
#include "backend/base/text.h"

#include <gtest/gtest.h>

#include "backend/base/json_text.h"

namespace pellora::backend {
namespace {

TEST(Text, CodePointLengthCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    // Code points, not bytes: the three Japanese characters take nine bytes and count 3. A stray
    // 0xFF counts as one, so a, 0xFF, b gives 3. That literal is split because b is a hex digit
    // and would be read into the escape.
    std::size_t length;
  } cases[] = {{"", 0},
               {"abc", 3},
               {"é", 1},
               {"日本語", 3},
               {"😀x", 2},
               {"a\xff"
                "b",
                3}};
  for (const auto& c : cases) EXPECT_EQ(code_point_length(c.text), c.length) << c.text;
}

// Only the two ends are trimmed, so the space inside "a b" stays, and text of nothing but spaces
// becomes empty.
TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  hi  ", "hi"},
      {"\t\n hi \r\n", "hi"},
      {"\u00A0\u2003hi\u3000", "hi"},  // no-break space, em space, ideographic space
      {"\u200Bhi", "\u200Bhi"},        // zero-width space is not white space
      {"   ", ""},
      {"a b", "a b"},
      {"\u2028x\u2029", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Text, LowerCasingIsFullUnicode) {
  EXPECT_EQ(to_lower_unicode("DETAILED"), "detailed");
  EXPECT_EQ(to_lower_unicode("ÄÖÜ"), "äöü");
  EXPECT_EQ(to_lower_unicode("İ"), "i\u0307");  // full mapping, two code points
  // The same capital gives two results by its place in the word, so lower-casing has to look at
  // the neighbours and not at one character alone.
  EXPECT_EQ(to_lower_unicode("ΣΑΣ"), "σας");    // final sigma
}

TEST(Text, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"é日😀", true},
      {"\xc3", false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  // Long runs of ASCII are checked by the word: a bad byte or sequence at any place among them
  // is still found, and a good one still passes.
  for (std::size_t at = 0; at < 40; ++at) {
    // In order: a byte that UTF-8 never uses, a lead byte whose next byte is a plain b, a
    // surrogate, and the one valid sequence.
    for (const char* inner : {"\xff", "\xc3", "\xed\xa0\x80", "\xe6\x97\xa5"}) {
      // With 0 to 39 letters ahead, the sequence starts at every offset within an eight-byte word
      // and also lies across word borders.
      const std::string bytes = std::string(at, 'a') + inner + std::string(17, 'b');
      EXPECT_EQ(is_valid_utf8(bytes), std::string(inner) == "\xe6\x97\xa5") << at;
    }
  }
  EXPECT_EQ(sanitize_utf8("a\xff"
                          "b"),
            "a\uFFFD"
            "b");
}

TEST(Text, CutCountsCodePoints) {
  // Three characters are nine bytes here; a cut by bytes would keep only the first one.
  EXPECT_EQ(cut_code_points("日本語テキスト", 3), "日本語");
  EXPECT_EQ(cut_code_points("ab", 5), "ab");
  EXPECT_EQ(cut_code_points("😀😀", 1), "😀");
}

TEST(JsonText, SpacingEscapesAndUnicode) {
  nlohmann::ordered_json v;
  v["type"] = "delta";
  v["delta"] = "línea 1\nline \"2\"\t\\ 日本";
  v["n"] = 3;
  v["x"] = 7.5;
  // A whole double keeps its ".0", so a reader can still tell it from the integer 3 above.
  v["whole"] = 25.0;
  v["list"] = nlohmann::ordered_json::array({true, nullptr});
  v["empty"] = nlohmann::ordered_json::object();
  EXPECT_EQ(to_json_text(v),
            "{\"type\": \"delta\", \"delta\": \"línea 1\\nline \\\"2\\\"\\t\\\\ 日本\", "
            "\"n\": 3, \"x\": 7.5, \"whole\": 25.0, \"list\": [true, null], \"empty\": {}}");
  EXPECT_EQ(ndjson(nlohmann::ordered_json{{"type", "start"}}), "{\"type\": \"start\"}\n");
}

TEST(JsonText, NeverThrowsOnBadText) {
  // Three things a strict writer cannot emit as they are: a malformed byte, a control character,
  // which must be escaped, and infinity, which JSON cannot express and which becomes null.
  nlohmann::ordered_json v = {{"bad", std::string("a\xff\x01")},
                              {"inf", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(to_json_text(v), "{\"bad\": \"a\uFFFD\\u0001\", \"inf\": null}");
  // The result always parses back.
  EXPECT_TRUE(nlohmann::json::accept(to_json_text(v)));
}

TEST(JsonText, AppendedStringIsTheSameTextAsInAValue) {
  // The relay writes its lines with append_json_string: it must match the general writer.
  const std::string cases[] = {"",
                               "plain",
                               "\"quoted\" \\ back",
                               std::string("nul\0and\x1f\x7f", 9),
                               "\b\f\n\r\t",
                               "日本 línea 🙂",
                               std::string("cut \xe6\x97"),
                               std::string("\xff\xfe bad")};
  for (const auto& text : cases) {
    const std::string in_array = to_json_text(nlohmann::ordered_json::array({text}));
    // Starting from a non-empty string shows that the function appends and leaves what is already
    // there.
    std::string out = "x";
    append_json_string(out, text);
    // Dropping the first and last character removes the array's brackets and leaves the quoted
    // string alone.
    EXPECT_EQ(out, "x" + in_array.substr(1, in_array.size() - 2)) << text;
    EXPECT_TRUE(nlohmann::json::accept(out.substr(1))) << text;
  }
}

}  // namespace
}  // namespace pellora::backend
