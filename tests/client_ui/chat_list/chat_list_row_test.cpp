/*
 * Checks a chat list row as a standalone widget: its fixed look, how it builds and shortens its
 * title, what its signals carry and how its colours change with selection. The eliding test
 * recomputes the expected text from the same width rule that the static helper is checked for,
 * then compares it with the label after a real resize. Signal tests drive the row with simulated
 * clicks and read the chat id back from the recorded arguments. Rows with a parent are owned by
 * it, so the tests never delete them.
 */
#include "client/ui/chat_list/chat_list_row.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <vector>

#include "client/ui/style/theme.h"
#include "tests/client_ui/qt_test_app.h"
#include "tests/client_ui/tooltip_as_read.h"

using namespace pellora::client;

namespace {

// A star and two blanks. The expected text of a pinned row is this prefix followed by the title.
const QString STAR = QStringLiteral("\u2605  ");
const QChar ELLIPSIS(0x2026);

}  // namespace

TEST(ChatListRowParts, BuiltAsAPill) {
  ChatListRow row("c-1", "Trip plans", false);
  EXPECT_EQ(row.objectName(), "ChatPill");
  EXPECT_EQ(row.property("selected"), QVariant(false));
  EXPECT_EQ(row.cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(row.minimumHeight(), 48);
  EXPECT_EQ(row.maximumHeight(), 48);
  EXPECT_EQ(row.chat_id(), "c-1");
  EXPECT_EQ(row.title_label()->objectName(), "ChatPillTitle");
  // Mouse events pass through the label to the row beneath it, which the click on the title in the
  // signal test relies on.
  EXPECT_TRUE(row.title_label()->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(row.menu_button()->text(), QString(QChar(0x22EF)));
  EXPECT_EQ(row.menu_button()->objectName(), "ChatMenuButton");
  EXPECT_EQ(row.menu_button()->toolTip(), "Chat options");
}

TEST(ChatListRowParts, StarPrefixAndTooltip) {
  struct Case {
    QString title;
    bool pinned;
    QString text;
  };
  // An empty pinned title still shows the star and its two blanks, and tags in a title must appear
  // as typed.
  const std::vector<Case> cases{
      {"Trip plans", true, STAR + "Trip plans"},
      {"Trip plans", false, "Trip plans"},
      {"<b>not markup</b>", false, "<b>not markup</b>"},
      {"", true, STAR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    ChatListRow row("c", c.title, c.pinned);
    EXPECT_EQ(row.title_label()->text(), c.text);
    EXPECT_EQ(pellora::client::testing::tooltip_as_read(row.title_label()->toolTip()), c.title);
    EXPECT_EQ(row.full_title(), c.title);
    EXPECT_EQ(row.pinned(), c.pinned);
    // With automatic format detection a QLabel would render the tagged title as bold text and hide
    // its tags.
    EXPECT_EQ(row.title_label()->textFormat(), Qt::PlainText);
  }
}

TEST(ChatListRowEliding, AvailableWidthIsRowLess58AtLeast70) {
  // The floor ends at 128: 128 - 58 = 70, while 129 gives 71. Narrower rows, even one of width 0,
  // still report 70.
  const std::vector<std::pair<int, int>> cases{{0, 70},   {100, 70},  {128, 70},
                                               {129, 71}, {300, 242}, {1000, 942}};
  for (const auto& [row_width, available] : cases) {
    EXPECT_EQ(ChatListRow::available_title_width(row_width), available) << row_width;
  }
}

TEST(ChatListRowEliding, TitleIsShortenedToTheRowOnResize) {
  const QString long_title =
      "A very long chat title about planning a journey through the mountains of Norway in May";
  struct Case {
    int width;
    bool pinned;
    QString title;
    bool shortened;
  };
  const std::vector<Case> cases{
      {260, false, long_title, true},  {260, true, long_title, true},
      {90, false, long_title, true},  // never narrower than 70 pixels of text
      {2000, true, long_title, false}, {260, false, "Short", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // As in the sidebar list, the row is a child that its parent sizes.
    QWidget list;
    // Wider than the 2000 pixels used below, so the widened row still fits inside its parent.
    list.resize(2100, 60);
    auto* row_widget = new ChatListRow("c", c.title, c.pinned, &list);
    ChatListRow& row = *row_widget;
    list.show();
    row.setGeometry(0, 0, c.width, 48);
    QCoreApplication::processEvents();
    ASSERT_EQ(row.width(), c.width);
    const QString full = c.pinned ? STAR + c.title : c.title;
    // The star counts towards this width. At a row width of 90 the difference is only 32, so 70
    // applies.
    const int available = std::max(70, c.width - 58);
    const QString text = row.title_label()->text();
    EXPECT_EQ(text, row.title_label()->fontMetrics().elidedText(full, Qt::ElideRight, available));
    EXPECT_LE(row.title_label()->fontMetrics().horizontalAdvance(text), available);
    EXPECT_EQ(text.endsWith(ELLIPSIS), c.shortened) << text.toStdString();
    EXPECT_EQ(text == full, !c.shortened);
    if (c.pinned) {
      // Eliding on the right cuts the end of the text, so the pin mark survives.
      EXPECT_TRUE(text.startsWith(STAR));
    }
    EXPECT_EQ(row.full_title(), c.title);  // the whole title is kept
    EXPECT_EQ(row.title_label()->toolTip(), c.title);

    row.setGeometry(0, 0, 2000, 48);  // widening shows the whole title again
    QCoreApplication::processEvents();
    EXPECT_EQ(row.title_label()->text(), full);
  }
}

TEST(ChatListRowSignals, PressAndMenuButton) {
  QWidget window;
  auto* row = new ChatListRow("c-9", "Title", false, &window);
  row->setGeometry(0, 0, 300, 48);
  window.resize(300, 48);
  window.show();
  QCoreApplication::processEvents();
  QSignalSpy clicked(row, &ChatListRow::clicked);
  QSignalSpy menu(row, &ChatListRow::menu_requested);

  QTest::mouseClick(row, Qt::RightButton, {}, QPoint(20, 20));
  EXPECT_EQ(clicked.count(), 0);
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, 20));
  // A press on the title, delivered as a real window press, reaches the row.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // The click goes to the native window in window coordinates, so Qt itself picks the receiving
  // widget. Clicking the row directly would skip that choice.
  const QPoint on_title = row->title_label()->mapTo(&window, row->title_label()->rect().center());
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, on_title);
  // One click on the row and one on the title; the right click added nothing.
  ASSERT_EQ(clicked.count(), 2);
  EXPECT_EQ(clicked.at(0).at(0).toString(), "c-9");
  EXPECT_EQ(menu.count(), 0);

  row->menu_button()->click();
  ASSERT_EQ(menu.count(), 1);
  EXPECT_EQ(menu.at(0).at(0).toString(), "c-9");
  // The second argument is a global position, two pixels below the button's lower left corner.
  const QPoint expected =
      row->menu_button()->mapToGlobal(QPoint(0, row->menu_button()->height() + 2));
  EXPECT_EQ(menu.at(0).at(1).toPoint(), expected);
  EXPECT_EQ(clicked.count(), 2);  // the options button is not a row click
}

TEST(ChatListRowSelection, StyleFollowsTheSelectedProperty) {
  for (const Palette* palette : {&LIGHT, &DARK}) {
    QWidget window;
    window.setStyleSheet(stylesheet(*palette));
    auto* row = new ChatListRow("c", "Title", false, &window);
    row->setGeometry(0, 0, 300, 48);
    window.resize(300, 48);
    window.show();
    QCoreApplication::processEvents();

    // Samples the painted pixel near the row's top edge. QColor::name() gives lower-case hex,
    // hence the upper-casing before the comparison.
    auto background = [&] { return QColor(row->grab().toImage().pixel(150, 3)).name().toUpper(); };
    auto title_colour = [&] {
      return row->title_label()->palette().color(QPalette::WindowText).name().toUpper();
    };
    const QString plain_background = background();
    EXPECT_EQ(plain_background, palette->value("panel_alt"));
    EXPECT_EQ(title_colour(), palette->value("text"));

    // Qt does not re-evaluate style sheet rules by itself when a dynamic property changes, so the
    // colours are checked along with the property, in both directions.
    row->set_selected(true);
    EXPECT_TRUE(row->is_selected());
    EXPECT_EQ(row->property("selected"), QVariant(true));
    EXPECT_EQ(background(), palette->value("accent_soft"));
    EXPECT_EQ(title_colour(), palette->value("accent"));

    row->set_selected(false);
    EXPECT_EQ(background(), palette->value("panel_alt"));
    EXPECT_EQ(title_colour(), palette->value("text"));
  }
}
