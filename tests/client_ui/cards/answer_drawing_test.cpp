// How an answer's code and tables are drawn in both themes, checked on their pixels: the code
// block's fill and token colours, "Copy code" and the language label above the code, a table
// with single borders and a tinted header.
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QLabel>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <QToolButton>
#include <QVBoxLayout>

#include "client/ui/cards/markdown_document.h"
#include "client/ui/cards/message_widget.h"
#include "client/ui/style/code_colours.h"
#include "client/ui/style/contrast.h"
#include "tests/client_ui/qt_test_app.h"

namespace pellora::client::testing {
namespace {

void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

QColor hex(std::string_view colour) {
  return QColor(QString::fromLatin1(colour.data(), qsizetype(colour.size())));
}

int distance(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
         std::abs(a.blue() - b.blue());
}

int count_near(const QImage& image, const QColor& colour, int tolerance, QRect area) {
  area &= image.rect();
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (distance(image.pixelColor(x, y), colour) <= tolerance) ++count;
    }
  }
  return count;
}

const struct Theme {
  const char* name;
  const Palette* palette;
} THEMES[] = {{"light", &LIGHT}, {"dark", &DARK}};

constexpr char ANSWER[] =
    "Here:\n\n```python\ndef greet(name):\n    # say hello\n    return \"Hello, \" + name\n```\n\n"
    "| Name | Cost |\n|---|---|\n| alpha | 10 |\n| beta | 20 |\n";

struct Shown {
  QImage image;       // the browser's viewport as drawn
  QRectF code_frame;  // in viewport pixels
  QRectF first_code_line;
  QRectF table;
};

TEST(AnswerDrawingTest, HighlightedCodeAndATableInBothThemes) {
  for (const Theme& theme : THEMES) {
    SCOPED_TRACE(theme.name);
    qApp->setStyleSheet(stylesheet(*theme.palette));
    QWidget host;
    host.setStyleSheet(QStringLiteral("background:%1;").arg((*theme.palette)["bg"]));
    auto* layout = new QVBoxLayout(&host);
    auto* card = new MessageWidget(*theme.palette, "m1", "assistant", ANSWER);
    layout->addWidget(card);
    host.resize(800, 600);
    host.show();
    settle();
    QTextBrowser* browser = card->browser();
    QTextDocument* document = browser->document();
    QAbstractTextDocumentLayout* text_layout = document->documentLayout();
    QTextFrame* code = nullptr;
    QTextTable* table = nullptr;
    for (QTextFrame* frame : document->rootFrame()->childFrames()) {
      if (auto* t = qobject_cast<QTextTable*>(frame)) {
        table = t;
      } else {
        code = frame;
      }
    }
    ASSERT_NE(code, nullptr);
    ASSERT_NE(table, nullptr);
    const QImage image =
        browser->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect code_place = text_layout->frameBoundingRect(code).toRect();
    const QRect table_place = text_layout->frameBoundingRect(table).toRect();
    const CodeColours& colours = code_colours(*theme.palette);

    // The block's fill, with the keyword, string and comment each in its colour on it.
    EXPECT_GT(count_near(image, hex(colours.block_background), 3, code_place),
              code_place.width() * code_place.height() / 2);
    for (const char* kind : {"keyword", "string", "comment"}) {
      const QColor colour = token_colour(colours, kind);
      EXPECT_GT(count_near(image, colour, 40, code_place), 8) << kind;
      EXPECT_GE(contrast_ratio(colour, hex(colours.block_background)), MIN_TEXT_CONTRAST);
    }

    // "Copy code" and the label sit on the block's top row, above its first line of code.
    const QTextBlock first_line =
        document->findBlockByNumber(QTextCursor(code->firstCursorPosition()).blockNumber() + 1);
    ASSERT_TRUE(first_line.text().startsWith("def greet"));
    const QRectF line = text_layout->blockBoundingRect(first_line);
    ASSERT_EQ(card->code_copy_buttons().size(), 1);
    const QToolButton* copy = card->code_copy_buttons().first();
    EXPECT_TRUE(copy->isVisible());
    EXPECT_LE(copy->geometry().bottom(), int(line.top()) + 1);
    EXPECT_TRUE(code_place.contains(copy->geometry().center()));
    const QList<QLabel*> labels = browser->viewport()->findChildren<QLabel*>("CodeLanguageLabel");
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels.first()->text(), "python");
    EXPECT_TRUE(labels.first()->isVisible());
    EXPECT_LT(labels.first()->geometry().right(), copy->geometry().left());

    // The table: the header row tinted, single lines between the rows (a run of at most two
    // pixels of the border colour each, one per edge: top, two inner, bottom).
    EXPECT_GT(count_near(image, hex(colours.table_header), 3, table_place), 200);
    const int x = table_place.left() + 3;
    int runs = 0;
    int run = 0;
    int thickest = 0;
    for (int y = table_place.top(); y <= table_place.bottom() + 1; ++y) {
      const bool border = y <= table_place.bottom() &&
                          distance(image.pixelColor(x, y), hex(colours.table_border)) <= 30;
      if (border) {
        ++run;
      } else if (run > 0) {
        ++runs;
        thickest = std::max(thickest, run);
        run = 0;
      }
    }
    EXPECT_EQ(runs, 4);
    EXPECT_LE(thickest, 2);
  }
  qApp->setStyleSheet({});
}

}  // namespace
}  // namespace pellora::client::testing
