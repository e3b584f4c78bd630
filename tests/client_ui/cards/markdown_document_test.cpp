// The answer renderer: each Markdown construct becomes the text, links and colours it should,
// nothing of the text is lost, and hostile input ends in bounded time without a crash.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextFrame>
#include <QTextTable>
#include <functional>

#include "client/ui/cards/code_highlighter.h"
#include "client/ui/cards/lazy_code_colours.h"
#include "client/ui/cards/markdown_document.h"
#include "client/ui/cards/offline_document.h"
#include "client/ui/style/code_colours.h"
#include "client/ui/style/contrast.h"
#include "tests/client_ui/qt_test_app.h"

namespace pellora::client::testing {
namespace {

struct Link {
  QString text;
  QString href;
};

QList<Link> links_of(const QTextDocument& document) {
  QList<Link> links;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.charFormat().isAnchor()) continue;
      if (!links.isEmpty() && links.last().href == fragment.charFormat().anchorHref() &&
          fragment.position() > 0) {
        links.last().text += fragment.text();
      } else {
        links.append({fragment.text(), fragment.charFormat().anchorHref()});
      }
    }
  }
  return links;
}

// The colours the fragments of `text` are drawn in.
QList<QColor> colours_of(const QTextDocument& document, const QString& text) {
  QList<QColor> colours;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (fragment.text().contains(text)) {
        colours.append(fragment.charFormat().foreground().color());
      }
    }
  }
  return colours;
}

bool has_fragment(const QTextDocument& document,
                  const std::function<bool(const QTextFragment&)>& test) {
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      if (test(it.fragment())) return true;
    }
  }
  return false;
}

QColor hex(std::string_view colour) {
  return QColor(QString::fromLatin1(colour.data(), qsizetype(colour.size())));
}

struct Case {
  const char* name;
  QString markdown;
  QStringList shown;  // each appears in the document's text
  QStringList hidden;  // none appears
  QList<Link> links;  // exactly these, in order
};

TEST(MarkdownDocumentTest, ConstructsKeepTheirTextAndLinks) {
  const Case cases[] = {
      {"paragraph", "Hello **bold** and *it* and ~~gone~~.", {"Hello bold and it and gone."},
       {"**", "~~"}, {}},
      {"link", "See [the docs](https://example.com/docs \"Docs\").", {"See the docs."}, {},
       {{"the docs", "https://example.com/docs"}}},
      {"linked image keeps its outer link", "[![Build status](https://ci.example/b.svg)](https://ci.example/run)",
       {"Build status"}, {}, {{"Build status", "https://ci.example/run"}}},
      {"image without alt text shows its address",
       "![](https://example.com/chart.png)", {"https://example.com/chart.png"}, {},
       {{"https://example.com/chart.png", "https://example.com/chart.png"}}},
      {"local image is its alt text, no link", "![the chart](/etc/passwd)", {"the chart"},
       {"/etc/passwd"}, {}},
      {"bare address", "Go to https://example.org/x now.", {"https://example.org/x"}, {},
       {{"https://example.org/x", "https://example.org/x"}}},
      {"www address", "Go to www.example.org today.", {"www.example.org"}, {},
       {{"www.example.org", "http://www.example.org"}}},
      {"e-mail", "Write to ann@example.com.", {"ann@example.com"}, {},
       {{"ann@example.com", "mailto:ann@example.com"}}},
      {"raw HTML is text", "Use <b>bold</b> tags<br>here.", {"Use <b>bold</b> tags<br>here."},
       {}, {}},
      {"nested lists", "- one\n  - two\n    1. three\n- four", {"one", "two", "three", "four"},
       {"- "}, {}},
      {"task list", "- [x] done\n- [ ] open", {"done", "open"}, {"[x]", "[ ]"}, {}},
      {"quote", "> quoted\n> > deeper", {"quoted", "deeper"}, {">"}, {}},
      {"headings", "# One\n## Two\n###### Six", {"One", "Two", "Six"}, {"#"}, {}},
      {"rule and hard break", "above  \nbelow\n\n---\n\nafter", {"above\nbelow", "after"},
       {"---"}, {}},
      {"inline math keeps its stars", "so $a*b*c$ holds", {"a*b*c"}, {}, {}},
      {"display math", "before $$x^2 + y_1$$ after", {"x^2 + y_1", "before", "after"}, {}, {}},
      {"entities", "a &amp; b &#x41; &unknown;", {"a & b A &unknown;"}, {}, {}},
      {"table", "| a | b |\n|---|:-:|\n| 1 | 2 |", {"a", "b", "1", "2"}, {"|", "---"}, {}},
      {"code keeps markup", "```\n**not bold** <i>\n```", {"**not bold** <i>"}, {}, {}},
  };
  for (const Case& c : cases) {
    OfflineTextDocument document;
    render_markdown(&document, c.markdown, markdown_look(LIGHT));
    const QString text = document.toPlainText();
    for (const QString& shown : c.shown) {
      EXPECT_TRUE(text.contains(shown)) << c.name << ": " << text.toStdString();
    }
    for (const QString& hidden : c.hidden) {
      EXPECT_FALSE(text.contains(hidden)) << c.name << ": " << text.toStdString();
    }
    const QList<Link> links = links_of(document);
    ASSERT_EQ(links.size(), c.links.size()) << c.name;
    for (qsizetype i = 0; i < links.size(); ++i) {
      EXPECT_EQ(links[i].text, c.links[i].text) << c.name;
      EXPECT_EQ(links[i].href, c.links[i].href) << c.name;
    }
    EXPECT_EQ(image_count(&document), 0) << c.name;
  }
}

TEST(MarkdownDocumentTest, LooksOfCodeTablesAndMath) {
  OfflineTextDocument document;
  render_markdown(&document,
                  "Run `make` and $e=mc^2$.\n\n| h1 | h2 |\n|---|---|\n| x | y |\n\n"
                  "```python\ndef f(x):\n    return \"s\" # note\n```\n",
                  markdown_look(DARK));
  const CodeColours& colours = DARK_CODE;
  EXPECT_TRUE(has_fragment(document, [&](const QTextFragment& f) {
    return f.text() == "make" && f.charFormat().fontFixedPitch() &&
           f.charFormat().background().color() == hex(colours.inline_background);
  }));
  EXPECT_TRUE(has_fragment(document, [&](const QTextFragment& f) {
    return f.text() == "e=mc^2" &&
           f.charFormat().foreground().color() == hex(colours.math) &&
           f.charFormat().fontFixedPitch();
  }));
  QTextTable* table = nullptr;
  for (QTextFrame* frame : document.rootFrame()->childFrames()) {
    if (auto* t = qobject_cast<QTextTable*>(frame)) table = t;
  }
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->format().borderCollapse());
  EXPECT_EQ(table->format().border(), 1);
  EXPECT_GT(table->format().cellPadding(), 0);
  EXPECT_EQ(table->cellAt(0, 0).format().background().color(),
            hex(colours.table_header));
  EXPECT_NE(table->cellAt(1, 0).format().background().color(),
            hex(colours.table_header));
  EXPECT_EQ(colours_of(document, "def").value(0), token_colour(colours, "keyword"));
  EXPECT_EQ(colours_of(document, "\"s\"").value(0), token_colour(colours, "string"));
  EXPECT_EQ(colours_of(document, "# note").value(0), token_colour(colours, "comment"));
}

TEST(MarkdownDocumentTest, CodeBlocksCopyExactlyAndUnknownLanguagesArePlain) {
  struct CodeCase {
    const char* name;
    QString markdown;
    QString code;
    QString language;
    bool highlighted;
  };
  const CodeCase cases[] = {
      {"python alias", "```py\nimport os\n```", "import os", "py", true},
      {"c++", "```c++\nint main() { return 0; }\n```", "int main() { return 0; }", "c++", true},
      {"typescript", "```ts\nconst x: number = 1;\n```", "const x: number = 1;", "ts", true},
      {"unknown", "```klingon\nQapla' batlh\n```", "Qapla' batlh", "klingon", false},
      {"none", "```\nplain  text\n\n  indented\n```", "plain  text\n\n  indented", "", false},
      {"unclosed", "```rs\nfn main() {}\n", "fn main() {}", "rs", true},
      {"in a list", "- item\n\n  ```sh\n  echo hi\n  ```", "echo hi", "sh", true},
  };
  for (const CodeCase& c : cases) {
    OfflineTextDocument document;
    const QList<ShownCode> shown = render_markdown(&document, c.markdown, markdown_look(LIGHT));
    ASSERT_EQ(shown.size(), 1) << c.name;
    EXPECT_EQ(shown[0].code, c.code) << c.name;
    EXPECT_EQ(shown[0].language, c.language) << c.name;
    EXPECT_TRUE(document.findBlockByNumber(shown[0].header_block)
                    .blockFormat()
                    .hasProperty(CODE_HEADER_PROPERTY))
        << c.name;
    EXPECT_EQ(!highlight_code(c.language, c.code).isEmpty(), c.highlighted) << c.name;
  }
  for (const char* alias : {"py", "js", "ts", "sh", "bash", "zsh", "c++", "cpp", "rs", "kt", "yml",
                            "json", "toml", "sql", "diff", "html", "xml", "css", "go", "java", "c",
                            "cs", "rb", "php", "swift", "lua"}) {
    EXPECT_FALSE(highlight_language_file(alias).isEmpty()) << alias;
    EXPECT_FALSE(highlight_code(alias, "x = 1 // a \"b\"\n").isEmpty()) << alias;
  }
}

TEST(MarkdownDocumentTest, LongBlocksTakeTheirColoursAfterShowing) {
  QString code;
  for (int i = 0; i < 600; ++i) code += QStringLiteral("def f%1(x):\n    return \"s\"\n").arg(i);
  code.chop(1);
  OfflineTextDocument document;
  const QList<ShownCode> shown =
      render_markdown(&document, "```python\n" + code + "\n```", markdown_look(LIGHT));
  ASSERT_EQ(shown.size(), 1);
  EXPECT_TRUE(shown[0].coloured_later);
  EXPECT_EQ(shown[0].code, code);
  const QColor keyword = token_colour(LIGHT_CODE, "keyword");
  EXPECT_FALSE(colours_of(document, "def").contains(keyword)) << "shown plain first";
  LazyCodeColours colours(nullptr);
  colours.start(&document, shown, LIGHT_CODE);
  EXPECT_TRUE(colours.busy());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !colours.busy(); }, 10000));
  const QList<QColor> defs = colours_of(document, "def");
  ASSERT_EQ(defs.size(), 600);
  EXPECT_EQ(defs.count(keyword), 600);
  EXPECT_EQ(document.toPlainText().count("return \"s\""), 600) << "the text is unchanged";
}

TEST(MarkdownDocumentTest, TokenColoursReadOnTheCodeBackground) {
  for (const CodeColours* colours : {&LIGHT_CODE, &DARK_CODE}) {
    const QColor background = hex(colours->block_background);
    for (const CodeColours::Token& token : colours->tokens) {
      EXPECT_GE(contrast_ratio(token_colour(*colours, token.kind), background), MIN_TEXT_CONTRAST)
          << token.kind;
    }
    EXPECT_GE(contrast_ratio(token_colour(*colours, "normal"), background), MIN_TEXT_CONTRAST);
    EXPECT_GE(contrast_ratio(hex(colours->label), background),
              MIN_TEXT_CONTRAST);
    const QColor math_background = hex(colours->math_background);
    EXPECT_GE(contrast_ratio(hex(colours->math), math_background),
              MIN_TEXT_CONTRAST);
  }
}

TEST(MarkdownDocumentTest, HostileInputEndsInBoundedTime) {
  QString surrogates = "a";
  surrogates += QChar(0xD800);
  surrogates += "b";
  surrogates += QChar(0xDC00);
  QString nul = QStringLiteral("x");
  nul += QChar(0);
  nul += "y";
  QString quotes;
  for (int i = 0; i < 10000; ++i) quotes += "> ";
  quotes += "deep quote";
  QString lists;
  for (int i = 0; i < 10000; ++i) lists += QString(i * 2, ' ') + "- level\n";
  QString list_line;
  for (int i = 0; i < 10000; ++i) list_line += "- ";
  list_line += "deep item";
  const struct {
    const char* name;
    QString markdown;
    QString shown;
  } cases[] = {
      {"10,000 nested quotes", quotes, "deep quote"},
      {"10,000 nested list items on one line", list_line, "deep item"},
      {"10,000 list levels", lists.left(200000), "level"},
      {"unclosed fences", "```\n```py\n~~~\nstill code", "still code"},
      {"1 MB single line", QString(1 << 20, QChar('w')) + " end", " end"},
      {"1 MB of emphasis marks", QString(1 << 19, QChar('*')) + QString(1 << 19, QChar('_')), "*"},
      {"NUL", nul, "x\uFFFDy"},
      {"lone surrogates", surrogates, "b"},
  };
  for (const auto& c : cases) {
    QElapsedTimer timer;
    timer.start();
    OfflineTextDocument document;
    render_markdown(&document, c.markdown, markdown_look(LIGHT));
    EXPECT_TRUE(document.toPlainText().contains(c.shown)) << c.name;
    EXPECT_LT(timer.elapsed(), 20000) << c.name;
  }
}

}  // namespace
}  // namespace pellora::client::testing
