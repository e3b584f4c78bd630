// Opening long chats: every card is in the list at once, cards near the view are built as
// they would be eagerly, the rest when the reader scrolls to them, and the view never jumps.
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>
#include <cmath>

#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/main_window_fixture.h"

namespace pellora::client::testing {
namespace {

QString long_answer(int n) {
  QString text = QStringLiteral("## Answer %1\n\nA **bold** start.\n\n").arg(n);
  for (int i = 1; i <= 5; ++i) text += QStringLiteral("%1. Step %1 of answer %2.\n").arg(i).arg(n);
  while (text.size() < 1500) text += "More words that explain the reasoning in plain language. ";
  return text;
}

class ConversationAreaTest : public MainWindowTest {
 protected:
  QString make_long_chat(int messages) {
    const QString id = make_chat("Long");
    for (int i = 0; i < messages; ++i) {
      if (i % 2 == 0) {
        store->add_message(id, "user", QStringLiteral("question %1").arg(i));
      } else {
        store->add_message(id, "assistant", long_answer(i), "gpt-5.4");
      }
    }
    return id;
  }
  QScrollBar* bar() const { return test_seam(window).scroll()->verticalScrollBar(); }
  // The cards whose place overlaps the visible part of the list.
  QList<MessageWidget*> cards_in_view() const {
    const QRect view(0, bar()->value(), test_seam(window).scroll()->viewport()->width(),
                     test_seam(window).scroll()->viewport()->height());
    QList<MessageWidget*> out;
    for (MessageWidget* card : cards()) {
      if (card->geometry().intersects(view)) out.append(card);
    }
    return out;
  }
  // Checks through the card's flag, never its accessors (which would build it).
  static bool built(const MessageWidget* card) { return card->is_built(); }

  void expect_shown_as_built(MessageWidget* card) {
    ASSERT_TRUE(built(card));
    QTextBrowser* browser = card->browser();
    EXPECT_TRUE(browser->isVisible());
    const QTextDocument* document = browser->document();
    EXPECT_GE(document->textWidth(), 240.0);
    // The whole text, however long, inside the browser's frame.
    const int expected = std::max(
        int(std::floor(document->size().height())) + std::max(10, 2 * browser->frameWidth() + 2),
        30);
    EXPECT_EQ(browser->height(), expected);
    if (card->role() == "assistant") {
      EXPECT_TRUE(browser->toPlainText().startsWith("Answer ")) << "Markdown rendered";
      ASSERT_NE(card->regenerate_button(), nullptr);
      EXPECT_TRUE(card->regenerate_button()->isVisible());
    } else {
      EXPECT_EQ(browser->toPlainText(), card->content());
      ASSERT_NE(card->edit_button(), nullptr);
      EXPECT_TRUE(card->edit_button()->isVisible());
    }
  }
};

TEST_F(ConversationAreaTest, LongChatOpensAtTheBottomWithTheCardsInViewBuilt) {
  const QString id = make_long_chat(300);
  open_window();
  window->resize(1100, 800);
  settle();
  window->load_chat(id);
  ASSERT_TRUE(wait_until([&] { return test_seam(window)._saved_messages_complete(); }));
  settle(10);
  const QList<MessageWidget*> all = cards();
  ASSERT_EQ(all.size(), 300);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(all[i]->role(), i % 2 ? "assistant" : "user");
    EXPECT_EQ(all[i]->content(), i % 2 ? long_answer(i) : QStringLiteral("question %1").arg(i));
  }
  EXPECT_EQ(bar()->value(), bar()->maximum());
  const QList<MessageWidget*> in_view = cards_in_view();
  ASSERT_FALSE(in_view.isEmpty());
  EXPECT_EQ(in_view.last(), all.last());
  for (MessageWidget* card : in_view) {
    SCOPED_TRACE(card->content().left(20).toStdString());
    expect_shown_as_built(card);
  }
  // The far top of a long chat waits until the reader gets there.
  EXPECT_FALSE(built(all.first()));
  EXPECT_GT(std::count_if(all.begin(), all.end(), [](auto* c) { return !built(c); }), 200);
}

TEST_F(ConversationAreaTest, ScrollingBuildsCardsAndKeepsTheTextBeingRead) {
  const QString id = make_long_chat(120);
  open_window();
  window->resize(1100, 800);
  settle();
  window->load_chat(id);
  ASSERT_TRUE(wait_until([&] { return test_seam(window)._saved_messages_complete(); }));
  // Opening a chat scrolls to the bottom 40 ms later; let that pass before the reader scrolls.
  QTest::qWait(100);

  // Step upwards a little at a time: whatever card is at the top of the view stays put on
  // screen while unbuilt cards above it are built and change height.
  for (int step = 0; step < 400 && bar()->value() > 0; ++step) {
    const int target =
        std::max(0, bar()->value() - test_seam(window).scroll()->viewport()->height() / 2);
    bar()->setValue(target);
    MessageWidget* anchor = cards_in_view().first();
    const int offset = anchor->geometry().top() - bar()->value();
    ASSERT_TRUE(wait_until([&] { return test_seam(window)._saved_messages_complete(); }));
    settle(3);
    EXPECT_EQ(anchor->geometry().top() - bar()->value(), offset) << "step " << step;
    for (MessageWidget* card : cards_in_view()) expect_shown_as_built(card);
  }
  EXPECT_EQ(bar()->value(), 0);
  for (MessageWidget* card : cards_in_view()) expect_shown_as_built(card);
  EXPECT_TRUE(built(cards().first()));
}

TEST_F(ConversationAreaTest, DeferredCardsCarryTheirSignalsAndBuildOnDemand) {
  const QString id = make_long_chat(200);
  open_window();
  window->load_chat(id);
  ASSERT_TRUE(wait_until([&] { return test_seam(window)._saved_messages_complete(); }));
  MessageWidget* first_answer = cards()[1];
  ASSERT_FALSE(built(first_answer));
  // Asking for a widget builds the card then and there, with the look of an eager one.
  ASSERT_NE(first_answer->header_label(), nullptr);
  EXPECT_TRUE(built(first_answer));
  EXPECT_EQ(first_answer->header_label()->text(), QStringLiteral("Pellora AI  \u00B7  gpt-5.4"));
  EXPECT_TRUE(first_answer->browser()->toPlainText().startsWith("Answer 1"));
  // Its Regenerate reaches the window like any stored card's.
  QSignalSpy regenerate(first_answer, &MessageWidget::regenerate_requested);
  first_answer->regenerate_button()->click();
  ASSERT_EQ(regenerate.size(), 1);
  EXPECT_EQ(regenerate[0][0].toString(), store->messages(id)[1].id);
  EXPECT_TRUE(test_seam(window).busy()) << "the window started the regeneration";
  ASSERT_TRUE(wait_until([&] { return !test_seam(window).busy(); }));
}

TEST_F(ConversationAreaTest, ReopeningAndSwitchingNeverMixChats) {
  const QString long_chat = make_long_chat(400);
  const QString short_chat = make_chat("Short");
  store->add_message(short_chat, "user", "only");
  open_window();
  for (int round = 0; round < 3; ++round) {
    window->load_chat(long_chat);
    if (round == 1) settle(2);  // switch while cards near the view are being built
    window->load_chat(short_chat);
    settle(10);
    ASSERT_EQ(cards().size(), 1);
    EXPECT_EQ(cards()[0]->content(), "only");
    expect_shown_as_built(cards()[0]);
  }
  window->load_chat(long_chat);
  ASSERT_TRUE(wait_until([&] { return test_seam(window)._saved_messages_complete(); }));
  settle(10);
  ASSERT_EQ(cards().size(), 400);
  EXPECT_EQ(cards().last()->content(), long_answer(399));
  EXPECT_EQ(test_seam(window).messages_layout()->count(), 401);
  EXPECT_NE(test_seam(window).messages_layout()->itemAt(400)->spacerItem(), nullptr);
}

}  // namespace
}  // namespace pellora::client::testing
