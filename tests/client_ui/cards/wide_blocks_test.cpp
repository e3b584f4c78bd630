// A table or code block wider than the card scrolls sideways inside its own block: its own bar
// has range and moves only that block's pixels; the card keeps its width, the prose its
// measure, "Copy code" stays at its block's visible edge, and the bar answers the keyboard.
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMimeData>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <vector>

#include "client/ui/cards/answer_browser.h"
#include "client/ui/cards/message_widget.h"
#include "client/ui/style/theme.h"
#include "tests/client_ui/qt_test_app.h"

namespace pellora::client::testing {
namespace {

void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

QString wide_table(int columns) {
  QString header = "|", rule = "|", row = "|";
  for (int i = 0; i < columns; ++i) {
    header += QStringLiteral(" column%1 |").arg(i);
    rule += "---|";
    row += QStringLiteral(" value%1 |").arg(i);
  }
  return header + "\n" + rule + "\n" + row + "\n";
}

QString long_code_line() {
  QString line = "total = compute(";
  for (int i = 0; i < 40; ++i) line += QStringLiteral("argument_%1, ").arg(i);
  return "```python\nx = 1\n" + line + "last)\ny = 2\n```\n";
}

QString prose() {
  QString text;
  for (int i = 0; i < 80; ++i) text += QStringLiteral("word%1 ").arg(i);
  return text;
}

// Whether two images differ in any pixel of `rows` (viewport rows).
bool rows_differ(const QImage& a, const QImage& b, int top, int bottom) {
  for (int y = std::max(0, top); y < std::min({a.height(), b.height(), bottom}); ++y) {
    for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
      if (a.pixel(x, y) != b.pixel(x, y)) return true;
    }
  }
  return false;
}

struct Shown {
  QWidget window;
  MessageWidget* card = nullptr;
  explicit Shown(const QString& answer, int width = 1100) {
    auto* layout = new QVBoxLayout(&window);
    card = new MessageWidget(LIGHT, "a", "assistant", answer);
    layout->addWidget(card);
    window.resize(width, 900);
    window.show();
    settle();
  }
  AnswerBrowser* browser() const { return card->answer_browser(); }
};

TEST(WideBlocks, ScrollInsideTheirOwnBlockWhileTheCardKeepsItsWidth) {
  struct Case {
    const char* name;
    QString answer;
    int bars;  // wide blocks with a bar of their own
  };
  const std::vector<Case> cases{
      {"narrow table", prose() + "\n\n" + wide_table(3) + "\nAfter.\n", 0},
      {"50-column table", prose() + "\n\n" + wide_table(50) + "\nAfter.\n", 1},
      {"long code line", prose() + "\n\n" + long_code_line() + "\nAfter.\n", 1},
      {"both, in a quote",
       "> " + prose() + "\n>\n> " + wide_table(40).replace("\n", "\n> ") + "\n" + long_code_line() +
           "\nAfter.\n",
       2},
      {"short code", "```sh\necho hi\n```\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shown shown(c.answer);
    AnswerBrowser* browser = shown.browser();
    const int view = browser->viewport()->width();
    // The card stays at its row's measure: the bubble's maximum, never wider than the window.
    EXPECT_LE(shown.card->width(), shown.window.width());
    EXPECT_LE(browser->width(), 900);
    EXPECT_FALSE(browser->horizontalScrollBar()->isVisible());
    EXPECT_EQ(browser->horizontalScrollBar()->value(), 0);
    const QList<QScrollBar*> bars = browser->block_scroll_bars();
    ASSERT_EQ(bars.size(), c.bars);
    const QList<QRectF> rects = browser->wide_block_rects();
    for (qsizetype i = 0; i < bars.size(); ++i) {
      QScrollBar* bar = bars.at(i);
      EXPECT_TRUE(bar->isVisible());
      EXPECT_GT(bar->maximum(), 0);
      // Its range reaches the block's right edge, no further.
      EXPECT_NEAR(bar->maximum() + view, rects.at(i).right() + 4, 2);
      // The bar lies under its block, inside the card's text.
      EXPECT_GE(bar->geometry().top(), rects.at(i).bottom());
      EXPECT_LE(bar->geometry().right(), view);
      EXPECT_LE(bar->geometry().bottom(), browser->viewport()->height());
      EXPECT_FALSE(bar->accessibleName().isEmpty());
    }
    // The whole text is shown: the card's height holds the blocks and their bars.
    EXPECT_GE(browser->viewport()->height(), std::ceil(browser->document()->size().height()));
    // Prose wraps at the reading measure.
    const QTextBlock first = browser->document()->begin();
    if (first.text().startsWith("word0")) {
      EXPECT_GT(first.blockFormat().rightMargin(), 0);
      EXPECT_GT(first.layout()->lineCount(), 1);
    }
  }
}

TEST(WideBlocks, TheBarMovesOnlyItsBlocksPixels) {
  Shown shown(prose() + "\n\n" + wide_table(50) + "\nAfter the table.\n");
  AnswerBrowser* browser = shown.browser();
  ASSERT_EQ(browser->block_scroll_bars().size(), 1);
  QScrollBar* bar = browser->block_scroll_bars().first();
  const QRectF block = browser->wide_block_rects().first();
  const QImage before = browser->viewport()->grab().toImage();
  bar->setValue(bar->maximum());
  settle();
  const QImage after = browser->viewport()->grab().toImage();
  // The table moved; the prose above it and the line below it did not.
  EXPECT_TRUE(rows_differ(before, after, int(block.top()) + 2, int(block.bottom()) - 2));
  EXPECT_FALSE(rows_differ(before, after, 0, int(block.top()) - 1));
  EXPECT_FALSE(rows_differ(before, after, int(block.bottom()) + bar->height() + 4, after.height()));
  // The last column is now in view: its cell's text lies inside the viewport when shifted.
  QTextDocument* document = browser->document();
  const QTextBlock last_cell = document->findBlock(int(document->toPlainText().indexOf("value49")));
  ASSERT_TRUE(last_cell.isValid());
  const QRectF cell = document->documentLayout()->blockBoundingRect(last_cell);
  EXPECT_GE(cell.left() - bar->value(), 0);
  EXPECT_LE(cell.right() - bar->value(), browser->viewport()->width());
  EXPECT_EQ(browser->horizontalScrollBar()->value(), 0);
}

TEST(WideBlocks, TheKeyboardReachesAndMovesTheBar) {
  Shown shown("Before.\n\n" + long_code_line() + "\nAfter.\n");
  AnswerBrowser* browser = shown.browser();
  ASSERT_EQ(browser->block_scroll_bars().size(), 1);
  QScrollBar* bar = browser->block_scroll_bars().first();
  EXPECT_TRUE(bar->focusPolicy() & Qt::TabFocus);
  shown.window.activateWindow();
  bar->setFocus(Qt::TabFocusReason);
  QTest::keyClick(bar, Qt::Key_End);
  EXPECT_EQ(bar->value(), bar->maximum());
  QTest::keyClick(bar, Qt::Key_Home);
  EXPECT_EQ(bar->value(), 0);
  QTest::keyClick(bar, Qt::Key_Right);
  EXPECT_EQ(bar->value(), bar->singleStep());
  QTest::keyClick(bar, Qt::Key_PageDown);
  EXPECT_GT(bar->value(), bar->singleStep());
}

TEST(WideBlocks, CopyCodeStaysAtItsBlocksVisibleEdge) {
  Shown shown("Before.\n\n" + long_code_line() + "\nAfter.\n");
  AnswerBrowser* browser = shown.browser();
  ASSERT_EQ(browser->block_scroll_bars().size(), 1);
  ASSERT_EQ(shown.card->code_copy_buttons().size(), 1);
  QToolButton* copy = shown.card->code_copy_buttons().first();
  const QRect at_start = copy->geometry();
  EXPECT_LE(at_start.right(), browser->viewport()->width());
  const QRectF block = browser->wide_block_rects().first();
  EXPECT_GE(at_start.top(), block.top());
  EXPECT_LE(at_start.bottom(), block.bottom());
  QScrollBar* bar = browser->block_scroll_bars().first();
  bar->setValue(bar->maximum() / 2);
  settle();
  EXPECT_EQ(copy->geometry(), at_start);
  copy->click();
  EXPECT_TRUE(QGuiApplication::clipboard()->text().contains("argument_39, last)"));
}

TEST(WideBlocks, ASelectionInAScrolledBlockIsTheTextShownThere) {
  Shown shown("Before.\n\n" + long_code_line() + "\nAfter.\n");
  AnswerBrowser* browser = shown.browser();
  ASSERT_EQ(browser->block_scroll_bars().size(), 1);
  QScrollBar* bar = browser->block_scroll_bars().first();
  bar->setValue(bar->maximum());
  settle();
  // A double click on the last word shown at the block's right edge selects that word.
  QTextDocument* document = browser->document();
  const int at = int(document->toPlainText().indexOf("last)"));
  QTextCursor word(document);
  word.setPosition(at + 1);
  const QRect shown_at = browser->cursorRect(word).translated(-bar->value(), 0);
  ASSERT_GE(shown_at.left(), 0);
  ASSERT_LE(shown_at.left(), browser->viewport()->width());
  QTest::mouseDClick(browser->viewport(), Qt::LeftButton, Qt::NoModifier, shown_at.center());
  EXPECT_EQ(browser->textCursor().selectedText(), "last");
}

TEST(WideBlocks, TextFarInAWideBlockIsScrolledIntoView) {
  // The last column holds a word to find and a link to reach by Tab.
  QString header = "|", rule = "|", row = "|";
  for (int i = 0; i < 50; ++i) {
    header += QStringLiteral(" column%1 |").arg(i);
    rule += "---|";
    row += i == 49 ? QStringLiteral(" needle [far link](https://example.com/far) |")
                   : QStringLiteral(" value%1 |").arg(i);
  }
  struct Case {
    const char* name;
    bool by_tab;  // else the search's reveal asks for it
  };
  for (const Case c : {Case{"a search match", false}, Case{"a link reached by Tab", true}}) {
    SCOPED_TRACE(c.name);
    Shown shown("Before.\n\n" + header + "\n" + rule + "\n" + row + "\nAfter.\n");
    AnswerBrowser* browser = shown.browser();
    ASSERT_EQ(browser->block_scroll_bars().size(), 1);
    QScrollBar* bar = browser->block_scroll_bars().first();
    ASSERT_EQ(bar->value(), 0);
    QTextCursor target;
    if (c.by_tab) {
      shown.window.activateWindow();
      browser->setFocus(Qt::OtherFocusReason);
      QTest::keyClick(browser, Qt::Key_Tab);
      target = browser->textCursor();
      ASSERT_EQ(target.selectedText(), "far link");
    } else {
      target = browser->document()->find("needle");
      ASSERT_FALSE(target.isNull());
      browser->show_sideways(target);
    }
    settle();
    EXPECT_GT(bar->value(), 0);
    EXPECT_EQ(browser->horizontalScrollBar()->value(), 0);
    QTextCursor start(target);
    start.setPosition(target.selectionStart());
    const int left = browser->cursorRect(start).left() - bar->value();
    const int right = browser->cursorRect(target).right() - bar->value();
    EXPECT_GE(left, 0);
    EXPECT_LE(right, browser->viewport()->width());
  }
}

}  // namespace
}  // namespace pellora::client::testing
