// Searching messages from the sidebar: title matches first, then chats found by their messages
// with a marked snippet; Enter opens the first result; an opened result shows its match marked.
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextBrowser>
#include <cmath>

#include "client/ui/chat_list/chat_list_row.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/main_window_fixture.h"

namespace pellora::client::testing {
namespace {

class ChatSearchTest : public MainWindowTest {
 protected:
  ChatListRow* row_at(int i) const {
    return test_seam(window).chat_list()->row_widget(i);
  }
  // A long chat whose only match is message `hit` of `count`.
  QString long_chat(const QString& title, int count, int hit, const QString& hit_text) {
    const QString id = make_chat(title);
    const QString filler = QString("Plain filler sentence number %1 about nothing much. ");
    for (int i = 1; i <= count; ++i) {
      const QString text = i == hit ? filler.arg(i) + hit_text : filler.arg(i).repeated(12);
      store->add_message(id, i % 2 ? "user" : "assistant", text, i % 2 ? "" : "gpt-5.4");
    }
    return id;
  }
};

TEST_F(ChatSearchTest, TitleMatchesFirstThenMessageMatchesWithMarkedSnippets) {
  const QString by_message = make_chat("Cooking");
  store->add_message(by_message, "user", "<i>Kumquat</i> & co");
  const QString by_title = make_chat("Kumquat jam");
  store->add_message(by_title, "user", "kumquat in the text as well");
  const QString unrelated = make_chat("Weather");
  store->add_message(unrelated, "user", "rain");
  open_window();
  window->resize(1400, 800);
  settle();

  ASSERT_TRUE(search_for("kumquat"));
  EXPECT_EQ(row_ids(), (QStringList{by_title, by_message}));
  EXPECT_EQ(row_at(0)->snippet_label(), nullptr);  // a title match shows no snippet
  ChatListRow* found = row_at(1);
  ASSERT_NE(found->snippet_label(), nullptr);
  EXPECT_EQ(found->height(), ChatListRow::SNIPPET_ROW_HEIGHT);
  EXPECT_EQ(found->snippet(), "<i>Kumquat</i> & co");
  // The text is shown as text and the match is marked.
  const QString html = found->snippet_label()->text();
  EXPECT_GT(found->width(), 200);
  EXPECT_TRUE(html.contains("&lt;i&gt;<b>Kumquat</b>&lt;/i&gt;")) << html.toStdString();
  EXPECT_TRUE(html.contains("&amp; co")) << html.toStdString();

  // Shorter than three characters: titles only, as before.
  ASSERT_TRUE(search_for("ku"));
  EXPECT_EQ(row_ids(), (QStringList{by_title}));
  // A query with FTS5 syntax lists nothing and shows no error.
  ASSERT_TRUE(search_for("\"kum* OR NEAR("));
  EXPECT_EQ(row_ids(), QStringList{});
  EXPECT_EQ(DialogSeam::count(DialogKind::Warning), 0);
}

TEST_F(ChatSearchTest, EnterOpensTheFirstResultAtItsMarkedMatch) {
  const QString recent = long_chat("Recent", 6, 3, "nothing to see");
  const QString target = long_chat("Long history", 60, 7, "the secret word is pomegranate here");
  store->update_chat(recent, {{"title", "Recent"}});  // listed first when nothing is searched
  open_window();
  window->resize(900, 600);
  settle();

  ASSERT_TRUE(search_for("Pomegranate"));
  ASSERT_EQ(row_ids(), QStringList{target});
  QTest::keyClick(test_seam(window).search_box(), Qt::Key_Return);
  ASSERT_TRUE(test_seam(window).current_chat_id());
  EXPECT_EQ(*test_seam(window).current_chat_id(), target);

  MessageWidget* hit = nullptr;
  ASSERT_TRUE(wait_until([&] {
    for (MessageWidget* card : cards()) {
      if (card->is_built() && !card->browser()->extraSelections().isEmpty()) hit = card;
    }
    return hit && test_seam(window)._saved_messages_complete() &&
           !test_seam(window)._reveal_pending();
  }));
  settle();
  const auto marks = hit->browser()->extraSelections();
  ASSERT_EQ(marks.size(), 1);
  EXPECT_EQ(marks.first().cursor.selectedText(), "pomegranate");
  EXPECT_EQ(cards().indexOf(hit), 6);
  // The match is in view and the view is not at the bottom of the long chat.
  QScrollBar* bar = test_seam(window).scroll()->verticalScrollBar();
  EXPECT_LT(bar->value(), bar->maximum());
  const QRect view(QPoint(0, bar->value()), test_seam(window).scroll()->viewport()->size());
  const QRect card_place(hit->mapTo(test_seam(window).scroll_content(), QPoint(0, 0)), hit->size());
  EXPECT_TRUE(view.intersects(card_place))
      << "view " << bar->value() << ".." << bar->value() + view.height() << " card "
      << card_place.top() << ".." << card_place.bottom();

  // Opening a chat from the list without a search goes to its bottom as always.
  test_seam(window).search_box()->clear();
  window->load_chat(recent);
  ASSERT_TRUE(wait_until([&] { return test_seam(window)._saved_messages_complete(); }));
  ASSERT_TRUE(wait_until([&] { return bar->value() == bar->maximum(); }));
}

// The chat already open, found by a word deep in its history: Enter takes the reader to the
// match, as it does for any other chat.
TEST_F(ChatSearchTest, EnterOnTheOpenChatGoesToItsMatch) {
  const QString chat = long_chat("Long history", 60, 7, "the secret word is pomegranate here");
  open_window();
  window->resize(900, 600);
  window->load_chat(chat);
  QScrollBar* bar = test_seam(window).scroll()->verticalScrollBar();
  ASSERT_TRUE(wait_until([&] {
    return test_seam(window)._saved_messages_complete() && bar->maximum() > 0 &&
           bar->value() == bar->maximum();
  }));

  ASSERT_TRUE(search_and_wait(*window, "pomegranate"));
  ASSERT_EQ(row_ids(), QStringList{chat});
  QTest::keyClick(test_seam(window).search_box(), Qt::Key_Return);
  MessageWidget* hit = nullptr;
  ASSERT_TRUE(wait_until([&] {
    for (MessageWidget* card : cards()) {
      if (card->is_built() && !card->browser()->extraSelections().isEmpty()) hit = card;
    }
    return hit && test_seam(window)._saved_messages_complete() &&
           !test_seam(window)._reveal_pending();
  }));
  settle();
  EXPECT_EQ(hit->browser()->extraSelections().first().cursor.selectedText(), "pomegranate");
  const QRect view(QPoint(0, bar->value()), test_seam(window).scroll()->viewport()->size());
  const QRect card_place(hit->mapTo(test_seam(window).scroll_content(), QPoint(0, 0)), hit->size());
  EXPECT_TRUE(view.intersects(card_place));
  EXPECT_LT(bar->value(), bar->maximum()) << "not left at the newest message";
}

TEST_F(ChatSearchTest, AMatchDeepInsideALongAnswerIsScrolledIntoView) {
  const QString chat = make_chat("Long answer");
  store->add_message(chat, "user", "Tell me everything");
  QString answer;
  for (int i = 0; i < 300; ++i) {
    answer += i == 280 ? QStringLiteral("Line %1 holds the word tamarillo.\n\n").arg(i)
                       : QStringLiteral("Line %1 of a long answer.\n\n").arg(i);
  }
  store->add_message(chat, "assistant", answer, "gpt-5.4");
  store->add_message(chat, "user", "Thanks");
  open_window();
  window->resize(900, 600);
  settle();

  ASSERT_TRUE(search_for("tamarillo"));
  ASSERT_EQ(row_ids(), QStringList{chat});
  QTest::keyClick(test_seam(window).search_box(), Qt::Key_Return);
  MessageWidget* hit = nullptr;
  ASSERT_TRUE(wait_until([&] {
    for (MessageWidget* card : cards()) {
      if (card->is_built() && !card->browser()->extraSelections().isEmpty()) hit = card;
    }
    return hit && test_seam(window)._saved_messages_complete() &&
           !test_seam(window)._reveal_pending();
  }));
  settle();
  // The answer is one tall card with no scroll bar of its own; the match itself is in view.
  EXPECT_EQ(hit->browser()->verticalScrollBar()->maximum(), 0);
  EXPECT_GE(hit->browser()->viewport()->height(),
            std::ceil(hit->browser()->document()->size().height()))
      << hit->browser()->document()->size().height() << " " << hit->browser()->height() << " fw " << hit->browser()->frameWidth() << " cr " << hit->browser()->contentsRect().height() << " vp " << hit->browser()->viewport()->geometry().y() << " "
      << hit->browser()->viewport()->height() << " hbar " << hit->browser()->horizontalScrollBar()->isVisible() << " " << hit->browser()->document()->size().width() << " " << hit->browser()->viewport()->width();
  EXPECT_GT(hit->height(), test_seam(window).scroll()->viewport()->height() * 3);
  const auto marks = hit->browser()->extraSelections();
  ASSERT_EQ(marks.size(), 1);
  const QRect mark = hit->browser()->cursorRect(marks.first().cursor);
  const QPoint at = hit->browser()->viewport()->mapTo(test_seam(window).scroll_content(),
                                                      mark.topLeft());
  QScrollBar* bar = test_seam(window).scroll()->verticalScrollBar();
  EXPECT_GE(at.y(), bar->value());
  EXPECT_LE(at.y() + mark.height(), bar->value() + test_seam(window).scroll()->viewport()->height());
}

}  // namespace
}  // namespace pellora::client::testing
