// The sidebar's chat list and chat switching, the chat menu, and the conversation area that
// opening a chat fills.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <thread>

#include "client/ui/chat_list/chat_list_row.h"
#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/main_window_fixture.h"

namespace pellora::client::testing {
namespace {

// Works the sidebar and the conversation area of a window together and checks that they agree on
// the open chat, the highlighted row, the page, the title and the message cards. The usual order
// is to write chats and messages to the store, open the window, then click rows, call menu actions
// or type in the search box. Scripted dialog answers have to be queued before the action that asks
// for them. Widgets can be deleted and rebuilt along the way, so rows are looked up by id each
// time and cards that must survive or vanish are watched through QPointer.
class ChatListTest : public MainWindowTest {
 protected:
  // Looks only at the entries the list holds now, so a chat hidden by the search gives null, as
  // does an unknown id.
  ChatListRow* row(const QString& chat_id) const {
    for (int i = 0; i < test_seam(window).chat_list()->count(); ++i) {
      if (test_seam(window).chat_list()->chat_id_at(i) == chat_id) {
        return test_seam(window).chat_list()->row_widget(i);
      }
    }
    return nullptr;
  }
  // Ids of the highlighted rows.
  QStringList highlighted() const {
    // Asks the row widgets and not the list's selection, so a row that wrongly stayed marked shows
    // up as an extra id.
    QStringList ids;
    for (const QString& id : row_ids()) {
      if (row(id)->is_selected()) ids << id;
    }
    return ids;
  }
  void click_row(const QString& chat_id) {
    ChatListRow* target = row(chat_id);
    // On a missing row this returns from the helper only, skipping the click; the test itself goes
    // on, marked as failed.
    ASSERT_NE(target, nullptr);
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    settle();
  }
  // Updated-at times have whole seconds: wait for the next one so orders are unambiguous.
  static void next_second() {
    // Checks every 20 ms until the time text changes, so a call can take up to about a second. It
    // belongs between two changes whose order matters.
    const QString now = utc_now();
    while (utc_now() == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};

TEST_F(ChatListTest, PinnedChatsFirstAndChangesMoveAChatToTheTopOfItsGroup) {
  // The pinned chat is older than new_plain and still comes first; the two plain chats follow,
  // newest first.
  const QString old_plain = make_chat("Old plain");
  next_second();
  const QString pinned = make_chat("Pinned", true);
  next_second();
  const QString new_plain = make_chat("New plain");
  open_window();
  EXPECT_EQ(row_ids(), QStringList({pinned, new_plain, old_plain}));
  EXPECT_EQ(row(pinned)->title_label()->toolTip(), "Pinned");
  EXPECT_EQ(test_seam(window).chat_list()->model()->index(0, 0).data(Qt::SizeHintRole).toSize().height(), 50);

  next_second();
  // A rename counts as a change: old_plain passes new_plain but stays below the pinned chat.
  DialogSeam::answer_text("Renamed old");
  test_seam(window)._chat_menu_action(old_plain, PelloraMainWindow::ChatMenuChoice::Rename);
  EXPECT_EQ(row_ids(), QStringList({pinned, old_plain, new_plain}));
  const DialogRecord asked = DialogSeam::last(DialogKind::Text);
  EXPECT_EQ(asked.title, "Rename chat");
  EXPECT_EQ(asked.label, "Chat title");
  EXPECT_EQ(asked.value, "Old plain");

  next_second();
  // Pinning puts new_plain above the chat pinned earlier, because its change is the newer one.
  // Once unpinned it falls below that chat again, although it changed last.
  test_seam(window)._chat_menu_action(new_plain, PelloraMainWindow::ChatMenuChoice::TogglePin);
  EXPECT_EQ(row_ids(), QStringList({new_plain, pinned, old_plain}));
  EXPECT_TRUE(store->chat(new_plain)->pinned);
  test_seam(window)._chat_menu_action(new_plain, PelloraMainWindow::ChatMenuChoice::TogglePin);
  EXPECT_FALSE(store->chat(new_plain)->pinned);
  EXPECT_EQ(row_ids().first(), pinned);
}

TEST_F(ChatListTest, RenameCutsTo120CodePointsIgnoresBlanksAndUpdatesTheOpenTitle) {
  const QString id = make_chat("Start");
  open_window();
  window->load_chat(id);
  const QString long_title = QString(130, u'r');
  // The cases run in order on one chat, so the two ignored entries expect the title left by the
  // first. There the outer spaces go before the cut: cutting first would keep two spaces and only
  // 118 letters.
  const struct {
    const char* name;
    QString entered;
    bool accepted;
    QString stored;
  } cases[] = {
      {"long title cut", "  " + long_title + "  ", true, QString(120, u'r')},
      {"blank ignored", "   ", true, QString(120, u'r')},
      {"cancel ignored", "Other", false, QString(120, u'r')},
      {"inner white space kept", "a   b", true, "a   b"},
  };
  for (const auto& c : cases) {
    // A cancelled dialog can still carry text, here "Other", so the accepted flag has to decide
    // and not the text.
    DialogSeam::answer_text(c.entered, c.accepted);
    test_seam(window)._chat_menu_action(id, PelloraMainWindow::ChatMenuChoice::Rename);
    EXPECT_EQ(store->chat(id)->title, c.stored) << c.name;
    EXPECT_EQ(test_seam(window).chat_title()->text(), c.stored) << c.name;
  }
}

TEST_F(ChatListTest, SearchHidingTheOpenChatKeepsItOpenAndClearingHighlightsItAgain) {
  const QString travel = make_chat("Travel plans");
  const QString recipes = make_chat("Recipes");
  open_window();
  click_row(travel);
  EXPECT_EQ(test_seam(window).current_chat_id(), travel);
  EXPECT_EQ(highlighted(), QStringList{travel});
  // The filter works as soon as the text is set, without settle(). A hidden row must not close the
  // chat: the id and the page stay, and only the highlight is gone.
  test_seam(window).search_box()->setText("recip");
  EXPECT_EQ(row_ids(), QStringList{recipes});
  EXPECT_TRUE(highlighted().isEmpty());
  EXPECT_EQ(test_seam(window).current_chat_id(), travel);
  EXPECT_EQ(test_seam(window).content_stack()->currentWidget(), test_seam(window).chat_page());
  test_seam(window).search_box()->clear();
  EXPECT_EQ(highlighted(), QStringList{travel});
}

TEST_F(ChatListTest, DraftWithASearchMatchingNothingShowsTheEmptyPage) {
  make_chat("Only chat");
  open_window();
  window->new_chat();
  EXPECT_EQ(test_seam(window).content_stack()->currentWidget(), test_seam(window).chat_page());
  // A draft has no stored chat behind it, so unlike an open chat it gives way to the empty page
  // when the list runs empty.
  test_seam(window).search_box()->setText("zzz");
  EXPECT_EQ(test_seam(window).chat_list()->count(), 0);
  EXPECT_EQ(test_seam(window).content_stack()->currentWidget(), test_seam(window).empty_page());
}

TEST_F(ChatListTest, OpeningAChatShowsItsCardsTitleAndHighlight) {
  const QString empty = make_chat("Empty one");
  const QString full = make_chat("Full one");
  store->add_message(full, "user", "Question *literal*");
  store->add_message(full, "assistant", "Answer **bold**", "gpt-5.4",
                     QJsonArray{QJsonObject{{"title", "Doc"}, {"url", "https://example.com"}}});
  open_window();
  // Switching chats leaves typed text alone, whereas the New chat button clears it.
  test_seam(window).composer()->setPlainText("kept text");
  click_row(full);
  EXPECT_EQ(test_seam(window).chat_title()->text(), "Full one");
  EXPECT_EQ(test_seam(window).chat_body_stack()->currentWidget(), test_seam(window).scroll());
  ASSERT_EQ(cards().size(), 2);
  EXPECT_EQ(cards()[0]->role(), "user");
  EXPECT_EQ(cards()[1]->role(), "assistant");
  EXPECT_EQ(cards()[1]->sources().size(), 1);
  EXPECT_EQ(highlighted(), QStringList{full});
  EXPECT_EQ(test_seam(window).composer()->toPlainText(), "kept text");

  // The pointer turns null when the card is deleted, which tells a card that was kept from a new
  // one with the same text.
  QPointer<MessageWidget> shown = cards()[0];
  click_row(full);  // the open chat: nothing reloads
  EXPECT_TRUE(shown);

  click_row(empty);
  EXPECT_FALSE(shown);
  EXPECT_TRUE(cards().isEmpty());
  EXPECT_EQ(test_seam(window).chat_body_stack()->currentWidget(),
            test_seam(window).new_chat_placeholder());
  EXPECT_EQ(highlighted(), QStringList{empty});
  // The trailing stretch stays last.
  EXPECT_EQ(test_seam(window).messages_layout()->count(), 1);
  EXPECT_NE(test_seam(window).messages_layout()->itemAt(0)->spacerItem(), nullptr);
}

TEST_F(ChatListTest, SwitchingIsRefusedWhileBusy) {
  const QString first = make_chat("First");
  const QString second = make_chat("Second");
  open_window();
  click_row(first);
  // Gives the window the state of a running response without sending anything.
  test_seam(window)._set_busy(true, true);
  click_row(second);
  // The refused click must leave no trace in three places: the window's open chat, the row's own
  // mark and the list's current entry.
  EXPECT_EQ(test_seam(window).current_chat_id(), first);
  EXPECT_EQ(highlighted(), QStringList{first});
  EXPECT_EQ(test_seam(window).chat_list()->current_chat_id(), first);
  ASSERT_EQ(DialogSeam::count(DialogKind::Information), 1);
  EXPECT_EQ(DialogSeam::last(DialogKind::Information).text,
            "Stop the current response before switching chats.");
  EXPECT_EQ(DialogSeam::last(DialogKind::Information).title, "Pellora");

  test_seam(window).new_chat_button()->click();
  EXPECT_EQ(DialogSeam::last(DialogKind::Information).text,
            "Stop the current response before starting another chat.");
  EXPECT_EQ(test_seam(window).current_chat_id(), first);
  test_seam(window)._set_busy(false);
  click_row(second);
  EXPECT_EQ(test_seam(window).current_chat_id(), second);
}

TEST_F(ChatListTest, NewChatResetsTheControlsAndClosesTheOpenChat) {
  // The defaults differ from the saved chat in all three controls: gpt-5.4 against gpt-5.5,
  // concise against detailed, web search on against off. A control that keeps the old chat's value
  // is therefore noticed.
  store->set_setting(QStringLiteral("user:%1:default_model").arg(user_id), "gpt-5.4");
  store->set_setting(QStringLiteral("user:%1:default_response_length").arg(user_id), "concise");
  const QString id = store->create_chat(user_id, "gpt-5.5", false, "detailed");
  store->add_message(id, "user", "hello");
  open_window();
  click_row(id);
  EXPECT_EQ(test_seam(window).model_combo()->currentData().toString(), "gpt-5.5");
  test_seam(window).composer()->setPlainText("draft text");
  // Setting a control from code can fire the same change signals as a user's choice, and a handler
  // could then store the defaults in the chat being closed.
  const QString before = store->chat(id)->updated_at;
  test_seam(window).new_chat_button()->click();
  settle();
  EXPECT_FALSE(test_seam(window).current_chat_id().has_value());
  EXPECT_EQ(test_seam(window).chat_title()->text(), "New chat");
  EXPECT_EQ(test_seam(window).model_combo()->currentData().toString(), "gpt-5.4");
  EXPECT_EQ(test_seam(window).length_combo()->currentData().toString(), "concise");
  EXPECT_TRUE(test_seam(window).web_toggle()->isChecked());
  EXPECT_EQ(test_seam(window).web_toggle()->text(), "Web search: ON");
  EXPECT_TRUE(test_seam(window).composer()->toPlainText().isEmpty());
  EXPECT_EQ(test_seam(window).chat_body_stack()->currentWidget(),
            test_seam(window).new_chat_placeholder());
  EXPECT_TRUE(cards().isEmpty());
  EXPECT_TRUE(highlighted().isEmpty());
  // Qt keeps the current row and the selection apart, so both are checked.
  EXPECT_EQ(test_seam(window).chat_list()->currentRow(), -1);
  EXPECT_TRUE(test_seam(window).chat_list()->selectionModel()->selectedIndexes().isEmpty());
  EXPECT_EQ(store->chats(user_id).size(), 1u);
  // The closed chat was not written to by the reset.
  const auto chat = store->chat(id);
  EXPECT_EQ(chat->model, "gpt-5.5");
  EXPECT_EQ(chat->response_length, "detailed");
  EXPECT_FALSE(chat->web_search);
  EXPECT_EQ(chat->updated_at, before);
}

TEST_F(ChatListTest, DeletingAsksAndHandlesTheOpenChat) {
  const QString open_one = make_chat("Open one");
  const QString other = make_chat("Other");
  store->add_message(open_one, "user", "hi");
  store->add_message(other, "user", "there");
  open_window();
  click_row(open_one);
  // This card has to outlive the deletion of the other chat; a null pointer later would mean the
  // open chat was reloaded.
  QPointer<MessageWidget> card = cards().value(0);

  DialogSeam::answer_confirmation(false);
  test_seam(window)._chat_menu_action(other, PelloraMainWindow::ChatMenuChoice::Delete);
  EXPECT_TRUE(store->chat(other).has_value());
  // In a confirmation record, label is the button that goes ahead and value the one that backs
  // out. For the rename dialog the same fields hold the prompt and the starting text.
  const DialogRecord asked = DialogSeam::last(DialogKind::Confirmation);
  EXPECT_EQ(asked.title, "Delete chat");
  EXPECT_EQ(asked.text, "Delete this entire chat? This cannot be undone.");
  EXPECT_EQ(asked.label, "Delete");
  EXPECT_EQ(asked.value, "Cancel");
  EXPECT_EQ(DialogSeam::count(DialogKind::Question), 0);

  DialogSeam::answer_confirmation(true);
  test_seam(window)._chat_menu_action(other, PelloraMainWindow::ChatMenuChoice::Delete);
  settle();
  EXPECT_FALSE(store->chat(other).has_value());
  EXPECT_TRUE(store->messages(other).empty());
  EXPECT_EQ(test_seam(window).current_chat_id(), open_one);
  EXPECT_TRUE(card);
  EXPECT_EQ(highlighted(), QStringList{open_one});

  DialogSeam::answer_confirmation(true);
  // This is both the open chat and the last one, so the window ends with no open chat, an empty
  // list and the empty page.
  test_seam(window)._chat_menu_action(open_one, PelloraMainWindow::ChatMenuChoice::Delete);
  EXPECT_FALSE(test_seam(window).current_chat_id().has_value());
  EXPECT_EQ(test_seam(window).content_stack()->currentWidget(), test_seam(window).empty_page());
  EXPECT_EQ(test_seam(window).chat_title()->text(), "Pellora");
  EXPECT_EQ(test_seam(window).chat_list()->count(), 0);
}

TEST_F(ChatListTest, MissingChatsChangeNothing) {
  const QString id = make_chat("Kept");
  open_window();
  click_row(id);
  // The unknown id goes through opening, deleting and the row menu. Deleting must notice it before
  // asking, since no dialog at all may have been shown.
  window->load_chat("00000000-0000-4000-9000-000000000000");
  test_seam(window)._chat_menu_action("00000000-0000-4000-9000-000000000000",
                                      PelloraMainWindow::ChatMenuChoice::Delete);
  test_seam(window)._show_chat_menu("00000000-0000-4000-9000-000000000000", QPoint(10, 10));
  EXPECT_EQ(test_seam(window).current_chat_id(), id);
  EXPECT_EQ(DialogSeam::shown().size(), 0);
}

TEST_F(ChatListTest, RowMenuOffersItsEntriesAndSurvivesItsRowBeingRebuilt) {
  const QString id = make_chat("Menu chat");
  open_window();
  const QString title = test_seam(window).chat_list()->count() ? "Menu chat" : "";
  // Choose "Pin to top" (the second entry) in the real pop-up, then "Unpin" shows next time.
  QStringList offered;
  // Queued before the click so that it runs while the pop-up is open. With no entry marked yet,
  // the first Down lands on "Rename" and the second on "Pin to top".
  QTimer::singleShot(50, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    for (QAction* action : menu->actions()) offered << action->text();
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
  });
  row(id)->menu_button()->click();
  settle();
  EXPECT_EQ(offered, QStringList({"Rename", "Pin to top", "Export\u2026",
                                  "Answer instructions\u2026", "Delete"}));
  EXPECT_TRUE(store->chat(id)->pinned);
  EXPECT_EQ(row(id)->title_label()->text(), QString::fromUtf8("\u2605  ") + title);

  // Entries are appended, so the first list has to go. Escape then closes the menu without a
  // choice, and the chat stays pinned.
  offered.clear();
  QTimer::singleShot(50, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    for (QAction* action : menu->actions()) offered << action->text();
    QTest::keyClick(menu, Qt::Key_Escape);
  });
  row(id)->menu_button()->click();
  settle();
  EXPECT_EQ(offered, QStringList({"Rename", "Unpin", "Export\u2026", "Answer instructions\u2026",
                                  "Delete"}));
  EXPECT_TRUE(store->chat(id)->pinned);
}

// --- conversation area ---

TEST_F(ChatListTest, LongChatsShowTheNewestCardsFirstAndTheRestInOrder) {
  const QString id = make_chat("Long");
  for (int i = 0; i < 130; ++i) {
    store->add_message(id, i % 2 ? "assistant" : "user", QStringLiteral("message %1").arg(i));
  }
  open_window();
  window->load_chat(id);
  // The newest are there at once, at the bottom.
  ASSERT_FALSE(cards().isEmpty());
  EXPECT_EQ(cards().last()->content(), "message 129");
  // Older cards arrive in later turns of the event loop, so count and order can be checked only
  // once the window reports that all are there.
  ASSERT_TRUE(wait_until([&] { return test_seam(window)._saved_messages_complete(); }));
  const QList<MessageWidget*> shown = cards();
  ASSERT_EQ(shown.size(), 130);
  for (int i = 0; i < 130; ++i) EXPECT_EQ(shown[i]->content(), QStringLiteral("message %1").arg(i));
  // 130 cards plus the stretch, which sits at index 130, behind the last card.
  EXPECT_EQ(test_seam(window).messages_layout()->count(), 131);
  EXPECT_NE(test_seam(window).messages_layout()->itemAt(130)->spacerItem(), nullptr);
  // The view stays at the bottom while older cards arrive above.
  settle(10);
  QScrollBar* bar = test_seam(window).scroll()->verticalScrollBar();
  // Waits instead of comparing once, because the scroll range can still change while the layout
  // settles.
  ASSERT_TRUE(wait_until([&] { return bar->value() == bar->maximum(); }, 2000));
}

TEST_F(ChatListTest, SwitchingAwayStopsBuildingTheOldChatsCards) {
  const QString long_chat = make_chat("Long");
  for (int i = 0; i < 200; ++i) store->add_message(long_chat, "user", QString::number(i));
  const QString short_chat = make_chat("Short");
  store->add_message(short_chat, "user", "only");
  open_window();
  window->load_chat(long_chat);
  // No events run between the two loads, so cards of the long chat can still be waiting to be
  // built. settle(20) gives such leftovers their chance: a single one slipping in would raise the
  // count above 1.
  window->load_chat(short_chat);
  settle(20);
  ASSERT_EQ(cards().size(), 1);
  EXPECT_EQ(cards()[0]->content(), "only");
  EXPECT_TRUE(test_seam(window)._saved_messages_complete());
}

TEST_F(ChatListTest, InsertedCardsGoAboveTheStretchAndRemovalIsDeferred) {
  open_window();
  window->new_chat();
  // The cards have no parent and are not deleted here; inserting them into the layout hands them
  // to the widget that holds it.
  auto* first = new MessageWidget(test_seam(window).theme(), "", "assistant", "one");
  auto* second = new MessageWidget(test_seam(window).theme(), "", "assistant", "two");
  test_seam(window)._insert_message_widget(first);
  test_seam(window)._insert_message_widget(second);
  EXPECT_EQ(test_seam(window).chat_body_stack()->currentWidget(), test_seam(window).scroll());
  ASSERT_EQ(cards(), (QList<MessageWidget*>{first, second}));
  QPointer<MessageWidget> removed = first;
  // The card leaves the layout at once, so cards() no longer lists it, but the object lives until
  // settle() runs the event loop. Code still running inside the card can thus finish. A null
  // widget is accepted and does nothing.
  test_seam(window)._remove_widget(first);
  test_seam(window)._remove_widget(nullptr);
  EXPECT_TRUE(removed) << "deletion waits for the event loop";
  EXPECT_EQ(cards(), QList<MessageWidget*>{second});
  settle();
  EXPECT_FALSE(removed);
  test_seam(window)._clear_message_area();
  // Clearing must spare the stretch: the new card takes index 0 and the count is 2, card and
  // stretch. Without the stretch it would be 1.
  auto* third = new MessageWidget(test_seam(window).theme(), "", "user", "three");
  test_seam(window)._insert_message_widget(third);
  EXPECT_EQ(test_seam(window).messages_layout()->indexOf(third), 0);
  EXPECT_EQ(test_seam(window).messages_layout()->count(), 2);
}

TEST_F(ChatListTest, SavedCardsCarryTheirVariantsAndSignals) {
  const QString id = make_chat("Variants");
  store->add_message(id, "user", "ask");
  const QString answer = store->add_message(id, "assistant", "v3", "gpt-5.4", std::nullopt,
                                            QStringList({"v1", "v2", "v3"}));
  // Variants count from 0, so 1 means "v2". The message was stored with the content "v3", so "v2"
  // on the card shows that the active variant decides what is displayed.
  store->set_active_variant(answer, 1);
  open_window();
  window->load_chat(id);
  ASSERT_EQ(cards().size(), 2);
  MessageWidget* card = cards()[1];
  EXPECT_EQ(card->message_id(), answer);
  EXPECT_EQ(card->variants(), QStringList({"v1", "v2", "v3"}));
  EXPECT_EQ(card->active_variant(), 1);
  EXPECT_EQ(card->content(), "v2");
  EXPECT_TRUE(card->theme() == test_seam(window).theme());
}

}  // namespace
}  // namespace pellora::client::testing
