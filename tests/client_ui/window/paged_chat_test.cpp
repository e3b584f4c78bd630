// A chat of thousands of messages, shown a page at a time: it opens at its end with only the
// cards near the view, scrolling reads older pages in order with none missing or doubled,
// a deep search match is brought into view, and a card made late works like any other.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>

#include "client/core/markdown_text.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/main_window_fixture.h"

namespace pellora::client::testing {
namespace {

// Every fifth answer runs over several lines, so the cards differ in height.
QString text_of(int i) {
  // Even numbers are the user's questions and odd ones the assistant's answers, the same split
  // make_paged_chat uses for roles.
  if (i % 2 == 0) return QStringLiteral("question %1").arg(i);
  QString text = QStringLiteral("answer %1").arg(i);
  // Only odd numbers get this far, so 5, 15 and 25 grow to seven paragraphs while 10 has already
  // returned as a one-line question.
  if (i % 5 == 0) {
    for (int line = 0; line < 6; ++line) text += QStringLiteral("\n\nmore of answer %1").arg(i);
  }
  return text;
}

// The message number a card shows, from its text.
int number_of(const MessageWidget* card) {
  // Two cuts are needed: "answer 15\n\nmore of answer 15" split at spaces gives "15\n\nmore",
  // which toInt would turn into 0, and the cut at the newline leaves "15". Text without a number
  // in second place also gives 0, the same as message 0, so use this only on text from text_of.
  return card->content().section(QChar(' '), 1, 1).section(QChar('\n'), 0, 0).toInt();
}

// Builds long chats whose texts carry their own index, so a test can tell from the cards alone
// which part of the history is shown. Tests change the scroll bar, wait for complete(), then look
// at the cards; looking earlier may catch a page half read.
class PagedChatTest : public MainWindowTest {
 protected:
  // The default needle_at of -1 equals no index, so no message gets the search word. Otherwise the
  // word goes at the end of that one message and leaves its number readable for number_of.
  QString make_paged_chat(int messages, int needle_at = -1) {
    const QString id = make_chat("Years of history");
    // One transaction around the loop spares the store a commit for each of thousands of messages.
    store->in_one_transaction([&] {
      for (int i = 0; i < messages; ++i) {
        QString text = text_of(i);
        if (i == needle_at) text += " and the word is quincunx";
        store->add_message(id, i % 2 ? "assistant" : "user", text, i % 2 ? "gpt-5.4" : QString());
      }
    });
    return id;
  }
  QScrollBar* bar() const { return test_seam(window).scroll()->verticalScrollBar(); }
  int view_height() const { return test_seam(window).scroll()->viewport()->height(); }
  QList<MessageWidget*> cards_in_view() const {
    // The rectangle is in the coordinates of the scrolled content, where the cards' geometry lies:
    // its top is the scroll value, not 0. A card that shows only in part counts as in view.
    const QRect view(0, bar()->value(), test_seam(window).scroll()->viewport()->width(),
                     view_height());
    QList<MessageWidget*> out;
    for (MessageWidget* card : cards()) {
      if (card->geometry().intersects(view)) out.append(card);
    }
    return out;
  }
  bool complete() const { return test_seam(window)._saved_messages_complete(); }
  void open(const QString& id) {
    open_window();
    // The size is set and settled before the chat loads, so the opening page is worked out for the
    // view height the test then measures with.
    window->resize(1000, 700);
    settle();
    window->load_chat(id);
    ASSERT_TRUE(wait_until([&] { return complete(); }));
    QTest::qWait(100);  // the opening's bottom scroll
    // The bottom scroll can move the view and so start another read, which is why completeness is
    // awaited a second time.
    ASSERT_TRUE(wait_until([&] { return complete(); }));
  }
  // The shown cards are consecutive messages, each once, in order.
  void expect_consecutive(const char* when) {
    const QList<MessageWidget*> shown = cards();
    ASSERT_FALSE(shown.isEmpty()) << when;
    for (int i = 1; i < shown.size(); ++i) {
      // A difference of exactly 1 rules out a gap, a double and a swapped pair at once: 7 then 9,
      // 7 then 7 and 8 then 7 all fail. It works only while the shown cards hold text_of texts.
      ASSERT_EQ(number_of(shown[i]), number_of(shown[i - 1]) + 1)
          << when << ": card " << i << " of " << shown.size();
    }
  }
};

TEST_F(PagedChatTest, OpensAtItsEndWithOnlyTheNewestCards) {
  const QString id = make_paged_chat(3000);
  open(id);
  const QList<MessageWidget*> shown = cards();
  ASSERT_FALSE(shown.isEmpty());
  EXPECT_LT(shown.size(), 200) << "a page near the view, not the whole chat";
  EXPECT_EQ(shown.last()->content(), text_of(2999));
  expect_consecutive("opened");
  EXPECT_EQ(bar()->value(), bar()->maximum());
  // The scroll bar spans the whole chat, not the page: far more than the shown cards' height.
  EXPECT_GT(bar()->maximum(), 20 * view_height());
  const QList<MessageWidget*> in_view = cards_in_view();
  ASSERT_FALSE(in_view.isEmpty());
  EXPECT_EQ(in_view.last(), shown.last());
  for (MessageWidget* card : in_view) {
    // Stops the test here on a card that isn't built, because the next lines use its browser.
    ASSERT_TRUE(card->is_built());
    EXPECT_TRUE(card->browser()->isVisible());
    // The document's plain text has one newline between paragraphs where the source has a blank
    // line, so the source is reduced to match.
    EXPECT_EQ(card->browser()->toPlainText(), QString(card->content()).replace("\n\n", "\n"));
  }
}

TEST_F(PagedChatTest, ScrollingUpReadsEveryOlderMessageOnceAndInOrder) {
  const int count = 1200;
  const QString id = make_paged_chat(count);
  open(id);
  QSet<int> seen;
  // The cards at the end are recorded before the first scroll; the loop records only after moving,
  // and the final count would otherwise lack the newest messages.
  for (MessageWidget* card : cards_in_view()) seen.insert(number_of(card));
  int most_cards = 0;
  // Reaching the top ends the loop. The limit of 5000 steps only keeps a view that stops moving
  // from hanging the test, and the check for 0 after the loop then reports it.
  for (int step = 0; step < 5000 && bar()->value() > 0; ++step) {
    // Two thirds of a view per step leaves a third of overlap, so no message can slip by between
    // two looks.
    bar()->setValue(std::max(0, bar()->value() - view_height() * 2 / 3));
    const QList<MessageWidget*> before = cards_in_view();
    ASSERT_FALSE(before.isEmpty()) << "step " << step;
    MessageWidget* anchor = before.first();
    // The card's distance from the top of the view, negative when it starts above. The scroll
    // value alone would not do: if 400 pixels are added above, the value and the card's top both
    // rise by 400 and the reader sees no move.
    const int offset = anchor->geometry().top() - bar()->value();
    ASSERT_TRUE(wait_until([&] { return complete(); })) << "step " << step;
    // What the reader looks at stays where it is while pages come and go around it.
    EXPECT_EQ(anchor->geometry().top() - bar()->value(), offset) << "step " << step;
    expect_consecutive("scrolling");
    // Asked again after the wait, since the cards around the anchor may have changed since the
    // first list was taken.
    for (MessageWidget* card : cards_in_view()) {
      EXPECT_TRUE(card->is_built());
      seen.insert(number_of(card));
    }
    most_cards = std::max(most_cards, static_cast<int>(cards().size()));
  }
  EXPECT_EQ(bar()->value(), 0);
  ASSERT_FALSE(cards().isEmpty());
  EXPECT_EQ(cards().first()->content(), text_of(0));
  EXPECT_EQ(cards_in_view().first(), cards().first());
  // The set merges repeats, so 1200 entries mean 1200 different messages; doubled cards are caught
  // by expect_consecutive instead.
  EXPECT_EQ(seen.size(), count) << "every message came into view";
  EXPECT_LT(most_cards, 200) << "cards far from the view are dropped";

  // Back to the newest message: the newest page again, the view at the end.
  window->jump_to_latest();
  ASSERT_TRUE(wait_until([&] { return complete(); }));
  ASSERT_TRUE(wait_until([&] { return bar()->value() == bar()->maximum(); }));
  EXPECT_EQ(cards().last()->content(), text_of(count - 1));
  expect_consecutive("back at the end");
}

TEST_F(PagedChatTest, DraggingTheThumbReadsThePageItLandsOn) {
  const QString id = make_paged_chat(4000);
  open(id);
  struct Case {
    const char* name;
    double at;  // the share of the scroll range
  };
  // The order makes the thumb leap between distant places in both directions, so the pages landed
  // on don't adjoin the ones before.
  const Case cases[] = {{"top", 0.0}, {"middle", 0.5}, {"a quarter", 0.25}, {"near the end", 0.9}};
  for (const Case& c : cases) {
    // The maximum is read anew for each case, as the range may change once pages have been read.
    bar()->setValue(static_cast<int>(bar()->maximum() * c.at));
    ASSERT_TRUE(wait_until([&] { return complete(); })) << c.name;
    settle(3);
    const QList<MessageWidget*> in_view = cards_in_view();
    ASSERT_FALSE(in_view.isEmpty()) << c.name;
    expect_consecutive(c.name);
    const int shown = number_of(in_view.first());
    // The thumb's share is of height, not of message count, and cards differ in height, hence a
    // tolerance of 400 messages: the middle case accepts 1600 to 2400.
    EXPECT_NEAR(shown, 4000 * c.at, 4000 * 0.1) << c.name;
    for (MessageWidget* card : in_view) EXPECT_TRUE(card->is_built()) << c.name;
  }
  bar()->setValue(0);
  ASSERT_TRUE(wait_until([&] { return complete(); }));
  EXPECT_EQ(cards().first()->content(), text_of(0));
}

TEST_F(PagedChatTest, SearchOpensTheChatAtAMatchDeepInHistory) {
  // Message 301 of 2000 lies some 1700 messages before the end, well outside the page a chat opens
  // with.
  const QString id = make_paged_chat(2000, 301);
  open_window();
  window->resize(1000, 700);
  settle();
  ASSERT_TRUE(search_and_wait(*window, "quincunx"));
  ASSERT_EQ(row_ids(), QStringList{id});
  QTest::keyClick(test_seam(window).search_box(), Qt::Key_Return);
  MessageWidget* hit = nullptr;
  ASSERT_TRUE(wait_until([&] {
    for (MessageWidget* card : cards()) {
      // The highlight marks the match. is_built() is tested first so that the browser is asked
      // only on a built card.
      if (card->is_built() && !card->browser()->extraSelections().isEmpty()) hit = card;
    }
    return hit && complete() && !test_seam(window)._reveal_pending();
  }));
  settle(5);
  // The pointer may date from an earlier poll, so it is looked up among the present cards before
  // anything is read through it.
  ASSERT_TRUE(cards().contains(hit));
  EXPECT_EQ(number_of(hit), 301);
  EXPECT_EQ(hit->browser()->extraSelections().first().cursor.selectedText(), "quincunx");
  EXPECT_TRUE(cards_in_view().contains(hit)) << "the match is in view";
  expect_consecutive("at the match");
}

TEST_F(PagedChatTest, ACardMadeLateHasItsControlsNamesAndSignals) {
  const QString id = make_chat("Variants deep down");
  QString varied;
  store->in_one_transaction([&] {
    for (int i = 0; i < 900; ++i) {
      // The variants sit on the second message of 900, so their card isn't among those made at
      // opening and appears only after the scroll to the top.
      if (i == 1) {
        varied = store->add_message(id, "assistant", "answer 1 b", "gpt-5.4", std::nullopt,
                                    QStringList({"answer 1 a", "answer 1 b"}));
      } else {
        store->add_message(id, i % 2 ? "assistant" : "user", text_of(i));
      }
    }
  });
  open(id);
  bar()->setValue(0);
  ASSERT_TRUE(wait_until([&] { return complete(); }));
  settle(3);
  ASSERT_GE(cards().size(), 2);
  MessageWidget* question = cards()[0];
  MessageWidget* answer = cards()[1];
  ASSERT_EQ(question->content(), text_of(0));
  ASSERT_EQ(answer->message_id(), varied);
  ASSERT_NE(question->edit_button(), nullptr);
  ASSERT_NE(answer->regenerate_button(), nullptr);
  ASSERT_NE(answer->previous_variant_button(), nullptr);
  // The stored text "answer 1 b" is the second of the two variants, and the label counts from 1.
  EXPECT_EQ(answer->variant_label()->text(), "2 / 2");
  // Its buttons say which message they act on, counted from the chat's start (once the cards
  // rest: a long chat's reading order follows its scrolling shortly).
  EXPECT_TRUE(wait_until([&] {
    return answer->regenerate_button()->accessibleDescription().contains("message 2");
  }, 2000));
  // Repeats the awaited condition so that a failure prints the description actually found.
  EXPECT_TRUE(answer->regenerate_button()->accessibleDescription().contains("message 2"))
      << answer->regenerate_button()->accessibleDescription().toStdString();
  EXPECT_TRUE(question->edit_button()->accessibleDescription().contains("message 1"))
      << question->edit_button()->accessibleDescription().toStdString();
  // Copy gives the answer as its card holds it.
  answer->copy_button()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "answer 1 b");
  // Its signals reach the window: the variant arrow changes the stored choice.
  answer->previous_variant_button()->click();
  // The stored index counts from 0, so the step back from "2 / 2" gives 0. It is read without
  // waiting: the click has to store the choice before it returns.
  EXPECT_EQ(store->message(varied)->active_variant, 0);
  ASSERT_TRUE(wait_until([&] { return complete(); }));
  // Ctrl+Shift+C copies the newest answer, though its card was dropped while reading up.
  bar()->setValue(0);
  ASSERT_TRUE(wait_until([&] { return complete(); }));
  // Emptied so that the text checked below can only come from copy_last_answer, not from the copy
  // button above.
  QGuiApplication::clipboard()->clear();
  ASSERT_TRUE(window->copy_last_answer());
  // 899 is odd, so the last message is itself the newest answer.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), text_of(899));
}

TEST_F(PagedChatTest, ExportWritesTheWholeChatWhereverTheReaderIs) {
  const QString id = make_paged_chat(1000);
  open(id);
  bar()->setValue(bar()->maximum() / 2);
  ASSERT_TRUE(wait_until([&] { return complete(); }));
  // Makes sure the cards hold only part of the chat; otherwise an export taken from the cards
  // would pass too.
  ASSERT_LT(cards().size(), 1000);
  const QString path = dir.filePath("whole.md");
  // The answer to the save dialog is set before the export asks for it.
  DialogSeam::answer_save_file(path);
  test_seam(window)._chat_menu_action(id, PelloraMainWindow::ChatMenuChoice::Export);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  int from = 0;
  for (int i = 0; i < 1000; ++i) {
    const int at = text.indexOf(text_of(i), from);
    ASSERT_GE(at, 0) << "message " << i << " missing or out of order";
    // Each search starts just past the previous match, so a message written out of order isn't
    // found.
    from = at + 1;
  }
}

TEST_F(PagedChatTest, ANewThemeRedrawsTheNewestPageWithWhatFollowedIt) {
  const QString id = make_paged_chat(800);
  open(id);
  // A card no stored row rebuilds, after the newest stored one.
  auto* note = new MessageWidget(test_seam(window).theme(), "", "assistant", "an error", "", {}, {},
                                 0, false, /*error=*/true);
  test_seam(window)._insert_message_widget(note);
  // Becomes null if the card is deleted, which lets the test tell the same card from a rebuilt one
  // after the theme change.
  QPointer<MessageWidget> kept = note;
  bar()->setValue(0);
  ASSERT_TRUE(wait_until([&] { return complete(); }));
  QMap<QString, QString> values = test_seam(window).settings();
  // Picks whichever theme is not set, so the save is a real change whatever the settings start
  // with.
  values["theme"] = values.value("theme") == "light" ? "dark" : "light";
  test_seam(window)._save_settings(values);
  ASSERT_TRUE(wait_until([&] { return complete(); }));
  QTest::qWait(100);
  ASSERT_TRUE(wait_until([&] { return complete() && bar()->value() == bar()->maximum(); }));
  ASSERT_TRUE(kept);
  const QList<MessageWidget*> shown = cards();
  ASSERT_GE(shown.size(), 2);
  EXPECT_EQ(shown.last(), kept.data()) << "the error card stays last";
  EXPECT_EQ(shown[shown.size() - 2]->content(), text_of(799));
  EXPECT_EQ(shown.first()->theme().value("text"), test_seam(window).theme().value("text"));
  // Stops one short of the end: the last card reads "an error" and has no message number.
  for (int i = 1; i + 1 < shown.size(); ++i) {
    ASSERT_EQ(number_of(shown[i]), number_of(shown[i - 1]) + 1) << "card " << i;
  }
}

TEST_F(PagedChatTest, AFocusedCardFarFromTheViewIsDroppedAndTheFocusStaysInTheChat) {
  const QString id = make_paged_chat(1500);
  open(id);
  // A widget gets keyboard focus only in the active window.
  window->activateWindow();
  QPushButton* copy = cards().last()->copy_button();
  ASSERT_NE(copy, nullptr);
  copy->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(wait_until([&] { return copy->hasFocus(); }, 2000));
  QPointer<MessageWidget> focused_card = cards().last();
  // Sixty whole views up takes the reader far enough from the end for the focused card to be
  // dropped.
  for (int step = 0; step < 60; ++step) {
    bar()->setValue(std::max(0, bar()->value() - view_height()));
    ASSERT_TRUE(wait_until([&] { return complete(); }));
  }
  settle(3);
  EXPECT_FALSE(focused_card) << "dropped, focus and all";
  EXPECT_LT(cards().size(), 200);
  QWidget* focus = QApplication::focusWidget();
  // Focus must land on the scroll area itself, not on nothing or on a widget elsewhere in the
  // window, so the keyboard still acts on the chat.
  EXPECT_EQ(focus, test_seam(window).scroll())
      << (focus ? focus->metaObject()->className() : "none");
  expect_consecutive("after reading up");
}

}  // namespace
}  // namespace pellora::client::testing
