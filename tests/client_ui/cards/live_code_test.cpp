// A code block that is still being written grows in place and is coloured while it streams,
// however long: the live card shows what the finished one will, "Copy code" gives the code
// that arrived, and what follows a closed fence renders as usual.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolButton>
#include <vector>

#include "client/ui/cards/code_copy_buttons.h"
#include "client/ui/cards/markdown_document.h"
#include "client/ui/cards/message_widget.h"
#include "client/ui/cards/offline_document.h"
#include "client/ui/style/theme.h"
#include "tests/client_ui/qt_test_app.h"

namespace pellora::client::testing {
namespace {

// Code lines drawn in more than one colour.
int coloured_code_lines(const QTextDocument& document) {
  int coloured = 0;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    if (!block.blockFormat().hasProperty(QTextFormat::BlockCodeFence)) continue;
    QList<QColor> colours;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QColor colour = it.fragment().charFormat().foreground().color();
      if (!colours.contains(colour)) colours.append(colour);
    }
    if (colours.size() > 1) ++coloured;
  }
  return coloured;
}

QString python_lines(int count) {
  QString code;
  for (int i = 0; i < count; ++i) {
    code += QStringLiteral("def step_%1(x):  # step %1\n    return x * %1\n").arg(i);
  }
  return code;
}

// `text` cut into pieces of `size` characters.
QStringList pieces_of(const QString& text, int size) {
  QStringList pieces;
  for (int i = 0; i < text.size(); i += size) pieces.append(text.mid(i, size));
  return pieces;
}

TEST(LiveCodeBlock, GrowsInPlaceColouredAndShowsWhatTheFinishedCardWill) {
  struct Case {
    const char* name;
    QString answer;
    int piece_size;
    int coloured_at_least;  // coloured code lines in the live card, before it ends
    QString code_so_far;    // what "Copy code" of the last block gives before the end ("": none)
  };
  const QString long_code = python_lines(150);  // 300 lines
  const std::vector<Case> cases{
      {"a 300-line block, still open", "Here:\n\n```python\n" + long_code, 7, 295, long_code},
      {"a 300-line block, closed, then prose",
       "Here:\n```python\n" + long_code + "```\nAfter the code.\n\nMore.",
       11,
       295,
       {}},
      {"the fence line in pieces", "```py\nx = 1\nif x:\n    print(x)\n```\n\nend", 2, 2, {}},
      {"tilde fence and CRLF", "~~~python\r\nx = 1\r\ny = 'a'\r\n~~~\r\n\r\nend", 3, 2, {}},
      {"unknown language stays plain", "```nosuchlanguage\nwhatever here\n", 4, 0,
       "whatever here\n"},
      {"two blocks in a row",
       "```sh\nif true; then echo 'one'; fi\n```\n```sh\nif true; then echo 'two'; fi\n```\n",
       5,
       2,
       {}},
      {"a fence in a list item is the list's",
       "- item\n\n  ```py\n  x = 1\n  ```\n\nend",
       3,
       1,
       {}},
      {"leading tabs", "```python\ndef f():\n\tif x:\n\t\treturn 'a'\n```\n\nend", 3, 2, {}},
      {"still open with tabs, copied as written", "```python\n\tx = 'a'\n\ty = 2\n", 3, 1,
       "\tx = 'a'\n\ty = 2\n"},
      {"backticks in the info are no fence", "```a`b\nnot code\n", 4, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    auto* card =
        new MessageWidget(LIGHT, "", "assistant", "", "m", {}, {}, 0, true, false, &window);
    window.resize(900, 600);
    window.show();
    card->begin_stream();
    for (const QString& piece : pieces_of(c.answer, c.piece_size)) {
      card->append_delta(piece);
      QCoreApplication::processEvents();
    }
    OfflineTextDocument reference;
    render_markdown(&reference, c.answer, markdown_look(LIGHT));
    const QString finished_text = reference.toPlainText();
    QTextDocument* live = card->browser()->document();
    ASSERT_TRUE(QTest::qWaitFor([&] { return live->toPlainText() == finished_text; }, 3000))
        << live->toPlainText().right(200).toStdString();
    // Coloured before the answer ends (a long block that came whole within one rendering takes
    // its colours over a few turns).
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return coloured_code_lines(*live) >= c.coloured_at_least; }, 3000))
        << coloured_code_lines(*live);
    if (!c.code_so_far.isEmpty()) {
      const QList<QToolButton*> buttons = card->code_copy_buttons();
      ASSERT_FALSE(buttons.isEmpty());
      buttons.last()->click();
      EXPECT_EQ(QGuiApplication::clipboard()->text(), c.code_so_far);
    }
    const int live_code_blocks = int(card->code_copy_buttons().size());
    card->finish_stream();
    EXPECT_EQ(card->browser()->toPlainText(), finished_text);
    EXPECT_EQ(int(card->code_copy_buttons().size()), live_code_blocks);
    EXPECT_EQ(card->content(), c.answer);
  }
}

}  // namespace
}  // namespace pellora::client::testing
