// Numbered lists show the number they start at: each item reads, copies and lines up as in any
// list, whatever the start, the delimiter, the nesting or the looseness.
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextList>
#include <vector>

#include "client/ui/cards/markdown_document.h"
#include "client/ui/cards/offline_document.h"
#include "client/ui/style/theme.h"
#include "tests/client_ui/qt_test_app.h"

namespace pellora::client::testing {
namespace {

// What a reader sees of each item: its number and its text, one line per block.
QStringList shown_lines(const QTextDocument& document) {
  QStringList lines;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    if (block.text().isEmpty()) continue;
    QString line = block.text();
    if (QTextList* list = block.textList()) {
      // Qt draws a list's marker beside the text: this is what it draws.
      const bool numbered = list->format().style() == QTextListFormat::ListDecimal;
      line = (numbered ? list->itemText(block) : QString(QChar(0x2022))) + QChar(' ') + line;
    }
    lines.append(line);
  }
  return lines;
}

// Where the first character after an item's number starts, in document coordinates.
qreal text_x(const QTextDocument& document, const QTextBlock& block, int skip) {
  const QRectF box = document.documentLayout()->blockBoundingRect(block);
  return box.x() + block.layout()->lineAt(0).cursorToX(skip);
}

TEST(ListStart, NumberedListsShowTheNumberTheyStartAt) {
  struct Case {
    const char* name;
    QString markdown;
    QStringList lines;
  };
  const std::vector<Case> cases{
      {"starts at 1", "1. one\n2. two", {"1. one", "2. two"}},
      {"starts at 3", "3. three\n4. four\n5. five", {"3. three", "4. four", "5. five"}},
      {"starts at 0", "0. zero\n1. one", {"0. zero", "1. one"}},
      {"a big start", "123456789. big\n1. next", {"123456789. big", "123456790. next"}},
      {"parenthesis at 1", "1) one\n2) two", {"1) one", "2) two"}},
      {"parenthesis at 7", "7) seven\n8) eight", {"7) seven", "8) eight"}},
      {"bullets inside", "5. five\n   - inner\n6. six", {"5. five", "\u2022 inner", "6. six"}},
      // (Only a list from 1 may interrupt a paragraph: the inner list follows a blank line.)
      {"numbers inside numbers",
       "2. two\n\n   4. four\n   5. five\n3. three",
       {"2. two", "4. four", "5. five", "3. three"}},
      {"loose with a second paragraph",
       "7. seven\n\n   more of seven\n\n8. eight",
       {"7. seven", "more of seven", "8. eight"}},
      {"in a quote", "> 2. two\n> 3. three", {"2. two", "3. three"}},
      {"after a paragraph", "Steps:\n\n4. four\n5. five", {"Steps:", "4. four", "5. five"}},
      {"two lists", "3. a\n\ntext\n\n9. b", {"3. a", "text", "9. b"}},
      {"a later number cannot interrupt a paragraph",
       "text\n4. not a list",
       {"text 4. not a list"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfflineTextDocument document;
    render_markdown(&document, c.markdown, markdown_look(LIGHT));
    EXPECT_EQ(shown_lines(document), c.lines);
  }
}

TEST(ListStart, AHandNumberedItemLinesUpAndCopiesWithItsNumber) {
  // The same list from 1 (drawn by Qt) and from 3 (numbered in its text).
  OfflineTextDocument from_one;
  OfflineTextDocument from_three;
  const QString long_item = QString("word ").repeated(60);
  render_markdown(&from_one, "1. " + long_item + "\n2. two", markdown_look(LIGHT));
  render_markdown(&from_three, "3. " + long_item + "\n4. four", markdown_look(LIGHT));
  from_one.setTextWidth(500);
  from_three.setTextWidth(500);
  const QTextBlock drawn = from_one.begin();
  const QTextBlock written = from_three.begin();
  ASSERT_NE(drawn.textList(), nullptr);
  ASSERT_TRUE(written.text().startsWith("3. word"));
  EXPECT_TRUE(written.blockFormat().boolProperty(HAND_NUMBERED_PROPERTY));
  // The item's text starts where a list's item text starts; its number hangs before it.
  EXPECT_NEAR(text_x(from_three, written, 3), text_x(from_one, drawn, 0), 1.0);
  EXPECT_LT(text_x(from_three, written, 0), text_x(from_one, drawn, 0));
  // A paragraph inside an item lines up with the item's text, in both kinds of list.
  OfflineTextDocument loose_one;
  OfflineTextDocument loose_three;
  render_markdown(&loose_one, "1. one\n\n   more\n", markdown_look(LIGHT));
  render_markdown(&loose_three, "3. three\n\n   more\n", markdown_look(LIGHT));
  EXPECT_NEAR(text_x(loose_one, loose_one.begin().next(), 0),
              text_x(loose_one, loose_one.begin(), 0), 1.0);
  EXPECT_NEAR(text_x(loose_three, loose_three.begin().next(), 0),
              text_x(loose_three, loose_three.begin(), 3), 1.0);
  // A wrapped item's next lines start under its text, not under its number.
  ASSERT_GT(written.layout()->lineCount(), 1);
  const qreal second_line =
      from_three.documentLayout()->blockBoundingRect(written).x() + written.layout()->lineAt(1).x();
  EXPECT_NEAR(second_line, text_x(from_three, written, 3), 1.0);
  // A selection of the list copies its numbers.
  QTextCursor all(&from_three);
  all.select(QTextCursor::Document);
  const QString copied = all.selection().toPlainText();
  EXPECT_TRUE(copied.startsWith("3. word"));
  EXPECT_TRUE(copied.contains("4. four"));
}

}  // namespace
}  // namespace pellora::client::testing
