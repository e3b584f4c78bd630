// Markdown the client reads and writes: fenced code blocks taken exactly, source links, and the
// text a card's "Copy" gives.
#include "client/core/markdown_text.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QUrl>

namespace pellora::client {
namespace {

struct Block {
  std::string code;
  std::string language;
};

std::vector<Block> blocks_of(const char* markdown) {
  std::vector<Block> out;
  for (const FencedBlock& b : fenced_code_blocks(QString::fromUtf8(markdown))) {
    out.push_back({b.code.toStdString(), b.language.toStdString()});
  }
  return out;
}

TEST(FencedCodeBlocks, TakesTheCodeExactly) {
  const struct {
    const char* markdown;
    std::vector<std::pair<std::string, std::string>> blocks;  // code, language
  } cases[] = {
      {"Intro\n```python\ndef f():\n    return 1\n```\nafter",
       {{"def f():\n    return 1", "python"}}},
      // White space kept: tabs, trailing blanks, blank lines inside.
      {"```\n\tx = 1  \n\n\ny\n```", {{"\tx = 1  \n\n\ny", ""}}},
      {"~~~ c++ extra words\nint a;\n~~~", {{"int a;", "c++"}}},
      // A longer closing fence closes; a shorter one inside is code.
      {"````md\n```\ninner\n```\n`````", {{"```\ninner\n```", "md"}}},
      // The fence's indentation comes off each line, no more.
      {"1. step\n  ```sh\n  make\n    -j 8\n make\n  ```", {{"make\n  -j 8\nmake", "sh"}}},
      {"```a\none\n```\n```b\ntwo\n```", {{"one", "a"}, {"two", "b"}}},
      {"```\n```", {{"", ""}}},
      // An open fence runs to the end.
      {"```js\nlet x;\n", {{"let x;", "js"}}},
      {"text\r\n```\r\nwin\r\n```\r\n", {{"win", ""}}},
      // Not fences: two backticks, inline code, four blanks of indentation, a backtick info.
      {"``\nno\n``", {}},
      {"use `code` here", {}},
      {"    ```\n    indented\n    ```", {}},
      {"``` a`b\nno", {}},
      {"Markdown <b>html</b> and ```inline``` only", {}},
  };
  for (const auto& tc : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const Block& b : blocks_of(tc.markdown)) got.emplace_back(b.code, b.language);
    EXPECT_EQ(got, tc.blocks) << tc.markdown;
  }
}

TEST(OpenFenceCloser, NamesTheFenceLeftOpen) {
  const struct {
    const char* text;
    const char* closer;
  } cases[] = {
      {"no code", ""},
      {"```\ncode\n```", ""},
      {"```cpp\nint x;", "```"},
      {"`````\n```\n", "`````"},
      {"~~~~ text\n~~~\n", "~~~~"},
      {"```\na\n```\n\n~~~\nb", "~~~"},
      {"    ```\nindented four: not a fence", ""},
      {"``` has `backtick\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_fence_closer(QString::fromUtf8(c.text)), QString::fromUtf8(c.closer)) << c.text;
  }
}

TEST(CardCopyText, UserTextAsTypedAnswerWithItsSources) {
  const QJsonArray sources{
      QJsonObject{{"title", "Docs [v2] \\ guide"}, {"url", "https://example.com/a b?q=<1>"}},
      QJsonObject{{"title", ""}, {"url", "https://example.com/b"}},
      QJsonObject{},
  };
  EXPECT_EQ(card_copy_text("user", "  **not** markdown\n", sources), "  **not** markdown\n");
  EXPECT_EQ(card_copy_text("assistant", "# Answer", {}), "# Answer");
  EXPECT_EQ(card_copy_text("assistant", "# Answer\n\n```\ncode\n```", sources),
            "# Answer\n\n```\ncode\n```\n\nSources:\n"
            "- [Docs \\[v2\\] \\\\ guide](<https://example.com/a%20b?q=%3C1%3E>)\n"
            "- [https://example.com/b](<https://example.com/b>)\n"
            "- [Source](<>)\n");
  // The link target reads back as the address it came from.
  EXPECT_EQ(QUrl::fromEncoded("https://example.com/a%20b?q=%3C1%3E"),
            QUrl("https://example.com/a b?q=<1>"));
}

}  // namespace
}  // namespace pellora::client
