// The chat list after each change shows what a window opened afresh on the same store shows:
// the same rows in the same order with the same titles, pins, snippets and names, the open
// chat highlighted; and a long list, whose rows are made near the view only, still answers
// every key.
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <memory>

#include "client/ui/chat_list/chat_list_model.h"
#include "client/ui/chat_list/chat_list_row.h"
#include "client/ui/chat_list/chat_list_view.h"
#include "tests/client_ui/window/streaming_fixture.h"

namespace pellora::client::testing {
namespace {

// One line per row: what the row shows and what a screen reader hears of it.
QStringList shown_rows(PelloraMainWindow& window) {
  ChatListView* list = test_seam(window).chat_list();
  QStringList rows;
  for (int i = 0; i < list->count(); ++i) {
    const QModelIndex index = list->model()->index(i, 0);
    QString line = list->chat_id_at(i) + " | " + index.data(ChatListModel::TitleRole).toString() +
                   (index.data(ChatListModel::PinnedRole).toBool() ? " | pinned" : "") + " | " +
                   index.data(Qt::AccessibleTextRole).toString() + " | " +
                   index.data(ChatListModel::SnippetRole).toString();
    if (ChatListRow* row = list->row_widget(i)) {
      line += " | row " + row->chat_id() + " " + row->title_label()->toolTip() + " " +
              row->menu_button()->accessibleName() + (row->is_selected() ? " | highlighted" : "");
    }
    rows << line;
  }
  return rows;
}

class ChatListUpdatesTest : public StreamingTest {
 protected:
  // The rows a window opened now on the same store shows, with the open chat highlighted and
  // the same search typed.
  QStringList fresh_rows() {
    PelloraMainWindow fresh(store.get(), user_id);
    fresh.resize(window->size());
    fresh.show();
    settle();
    const std::optional<QString> open = test_seam(window).current_chat_id();
    if (open.has_value()) {
      fresh.load_chat(*open);
    } else {
      fresh.new_chat();
    }

    const QString search = test_seam(window).search_box()->text();
    if (!search.isEmpty()) {
      EXPECT_TRUE(search_and_wait(fresh, search));
    }
    settle();
    return shown_rows(fresh);
  }

  bool search_for(const QString& text) { return search_and_wait(*window, text); }

  QStringList row_ids() const {
    QStringList ids;
    for (int i = 0; i < test_seam(window).chat_list()->count(); ++i) {
      ids << test_seam(window).chat_list()->chat_id_at(i);
    }
    return ids;
  }

  QString make_chat(const QString& title) {
    const QString id = store->create_chat(user_id, "gpt-5.4-mini", true);
    store->update_chat(id, {{"title", title}});
    return id;
  }

  void send(const QString& text, const QString& answer) {
    fake.push(Reply::stream({.deltas = {answer.toStdString()}}));
    test_seam(window).composer()->setPlainText(text);
    test_seam(window).send_button()->click();
    ASSERT_TRUE(wait_idle());
  }
};

TEST_F(ChatListUpdatesTest, AfterEachChangeTheListIsWhatAFreshWindowShows) {
  const QString oldest = chat_with({"Where to in May?", "Lisbon."}, "Travel");
  const QString pinned = chat_with({"Pasta?", "Yes."}, "Recipes");
  store->update_chat(pinned, {{"pinned", true}});
  const QString middle = chat_with({"What is due?", "The return."}, "Taxes");
  const QString newest = chat_with({"Hi", "Hello."}, "Greetings");
  open_window();
  window->resize(1200, 800);
  settle();
  // Every change lands in a new second, so the store's order is never a tie.
  const auto next_second = [] {
    const QString now = utc_now();
    while (utc_now() == now) QTest::qWait(20);
  };

  const struct {
    const char* action;
    std::function<void()> run;
  } actions[] = {
      {"open the oldest chat", [&] { test_seam(window)._select_chat_from_row(oldest); }},
      {"send in it: it moves to the top of the unpinned",
       [&] { send("And in June?", "Porto."); }},
      {"a new chat's first send", [&] {
         window->new_chat();
         send("Plan a garden", "Start with beans.");
       }},
      {"rename another chat", [&] {
         DialogSeam::answer_text("Taxes 2026");
         test_seam(window)._chat_menu_action(middle, PelloraMainWindow::ChatMenuChoice::Rename);
       }},
      {"pin it", [&] {
         test_seam(window)._chat_menu_action(middle, PelloraMainWindow::ChatMenuChoice::TogglePin);
       }},
      {"unpin the first pinned", [&] {
         test_seam(window)._chat_menu_action(pinned, PelloraMainWindow::ChatMenuChoice::TogglePin);
       }},
      {"change the open chat's model", [&] {
         QComboBox* models = test_seam(window).model_combo();
         models->setCurrentIndex((models->currentIndex() + 1) % models->count());
       }},
      {"a new answer by Regenerate", [&] {
         window->load_chat(oldest);
         fake.push(Reply::stream({.deltas = {"Faro."}}));
         const MessageRow last = store->messages(oldest).back();
         window->regenerate_message(last.id);
         ASSERT_TRUE(wait_idle());
       }},
      {"search titles", [&] { ASSERT_TRUE(search_for("ta")); }},
      {"search messages too", [&] { ASSERT_TRUE(search_for("lisbon")); }},
      {"rename while searching: the title now matches", [&] {
         DialogSeam::answer_text("Lisbon trip");
         test_seam(window)._chat_menu_action(oldest, PelloraMainWindow::ChatMenuChoice::Rename);
       }},
      {"send while searching", [&] {
         window->load_chat(newest);
         send("Lisbon or Porto?", "Both.");
       }},
      {"delete a chat found by its messages", [&] {
         DialogSeam::answer_confirmation(true);
         test_seam(window)._chat_menu_action(newest, PelloraMainWindow::ChatMenuChoice::Delete);
       }},
      {"clear the search", [&] { ASSERT_TRUE(search_for("")); }},
      {"delete the open chat", [&] {
         window->load_chat(pinned);
         DialogSeam::answer_confirmation(true);
         test_seam(window)._chat_menu_action(pinned, PelloraMainWindow::ChatMenuChoice::Delete);
       }},
  };
  for (const auto& step : actions) {
    next_second();
    step.run();
    // A change while searching searches the messages again; its results follow.
    ASSERT_TRUE(wait_until([&] { return !test_seam(window).chat_search()->pending(); }));
    settle();
    const QStringList rows = shown_rows(*window);
    EXPECT_EQ(rows, fresh_rows()) << step.action;
    // The open chat, when listed, is the one highlighted row.
    const std::optional<QString> open = test_seam(window).current_chat_id();
    EXPECT_EQ(rows.filter("| highlighted").size(), open && !rows.filter(*open + " |").isEmpty())
        << step.action;
  }
  EXPECT_FALSE(store->chat(pinned));
  EXPECT_FALSE(test_seam(window).current_chat_id());
}

// Results of a text the field no longer holds are never listed.
TEST_F(ChatListUpdatesTest, ResultsForAnEarlierTextAreDropped) {
  const QString apples = chat_with({"apples and pears", "Fruit."}, "One");
  const QString plums = chat_with({"plums only", "Fruit."}, "Two");
  open_window();
  // "apples" is searched, then the field changes before its results are shown.
  test_seam(window).search_box()->setText("apples");
  QTest::qWait(ChatSearch::PAUSE_MS + 30);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its results are waiting
  test_seam(window).search_box()->setText("plums");
  EXPECT_EQ(test_seam(window).chat_list()->count(), 0);  // no title holds either word
  ASSERT_TRUE(wait_until([&] { return !test_seam(window).chat_search()->pending(); }));
  settle();
  EXPECT_EQ(row_ids(), QStringList{plums});
  ASSERT_NE(test_seam(window).chat_list()->row_widget(0), nullptr);
  EXPECT_EQ(test_seam(window).chat_list()->row_widget(0)->snippet(), "plums only");
  (void)apples;
}

// Enter before the messages were searched opens the first result once it is in.
TEST_F(ChatListUpdatesTest, EnterBeforeTheResultsOpensTheFirstOneWhenItComes) {
  const QString target = chat_with({"the quince tree", "Fruit."}, "Garden");
  chat_with({"nothing here", "Fine."}, "Other");
  open_window();
  QTest::keyClicks(test_seam(window).search_box(), "quince");
  QTest::keyClick(test_seam(window).search_box(), Qt::Key_Return);
  EXPECT_FALSE(test_seam(window).current_chat_id());
  ASSERT_TRUE(wait_until([&] { return test_seam(window).current_chat_id().has_value(); }));
  EXPECT_EQ(*test_seam(window).current_chat_id(), target);
}

// Titles only while message search is unavailable; the messages once it is back.
TEST_F(ChatListUpdatesTest, WithoutMessageSearchTheFieldFiltersTitlesOnly) {
  const QString by_title = chat_with({"hello", "Hi."}, "Quince jam");
  const QString by_message = chat_with({"the quince tree", "Fruit."}, "Garden");
  open_window();
  window->set_message_search_available(false);
  ASSERT_TRUE(search_for("quince"));
  EXPECT_EQ(row_ids(), QStringList{by_title});
  window->set_message_search_available(true);
  ASSERT_TRUE(wait_until([&] { return !test_seam(window).chat_search()->pending(); }));
  settle();
  EXPECT_EQ(row_ids(), (QStringList{by_title, by_message}));
}

// A list far longer than the view: rows are made near the view only, and the keys still reach
// every chat, its row and its options.
TEST_F(ChatListUpdatesTest, ALongListMakesFewRowsAndTheKeysReachEveryChat) {
  QStringList ids;
  for (int i = 0; i < 400; ++i) ids.prepend(make_chat(QStringLiteral("Chat %1").arg(i)));
  open_window();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  ChatListView* list = test_seam(window).chat_list();
  ASSERT_EQ(list->count(), 400);
  EXPECT_EQ(row_ids(), ids);
  const int made = int(list->made_rows().size());
  EXPECT_GT(made, 5);
  EXPECT_LT(made, 60);
  EXPECT_EQ(list->row_widget(399), nullptr);

  list->setFocus();
  EXPECT_EQ(list->currentRow(), 0);  // coming in marks the first row
  QTest::keyClick(list, Qt::Key_Down);
  EXPECT_EQ(list->currentRow(), 1);
  QTest::keyClick(list, Qt::Key_End);
  EXPECT_EQ(list->currentRow(), 399);
  // The marked row is in view, has its widget and its ring.
  ChatListRow* last = list->row_widget(399);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->chat_id(), ids[399]);
  EXPECT_EQ(last->title_label()->toolTip(), "Chat 0");
  EXPECT_TRUE(list->viewport()->rect().intersects(last->geometry()));
  EXPECT_FALSE(last->styleSheet().isEmpty());
  // Rows are reused, not added, as the list moves.
  EXPECT_LT(list->findChildren<ChatListRow*>().size(), 2 * 60);
  QTest::keyClick(list, Qt::Key_Up);
  EXPECT_EQ(list->currentRow(), 398);
  QTest::keyClick(list, Qt::Key_Return);
  ASSERT_TRUE(test_seam(window).current_chat_id());
  EXPECT_EQ(*test_seam(window).current_chat_id(), ids[398]);
  EXPECT_TRUE(list->row_widget(398)->is_selected());
  EXPECT_FALSE(list->row_widget(399)->is_selected());
  QTest::keyClick(list, Qt::Key_Home);
  EXPECT_EQ(list->currentRow(), 0);
  ASSERT_NE(list->row_widget(0), nullptr);
  EXPECT_EQ(list->row_widget(0)->title_label()->toolTip(), "Chat 399");
  // The screen reader's entries are the made rows, top to bottom, each named by its chat.
  QAccessibleInterface* entries = QAccessible::queryAccessibleInterface(list);
  ASSERT_NE(entries, nullptr);
  ASSERT_GT(entries->childCount(), 0);
  EXPECT_EQ(entries->child(0)->text(QAccessible::Name), "Chat 399");
  // The options of a chat far down the list, by the keys.
  QTest::keyClick(list, Qt::Key_End);
  QString menu_for;
  QTimer::singleShot(0, [&] {
    std::function<void()> poll = [&] {
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        menu_for = menu->actions().value(1) ? menu->actions().value(1)->text() : QString();
        QTest::keyClick(menu, Qt::Key_Escape);
      } else {
        QTimer::singleShot(10, poll);
      }
    };
    poll();
  });
  QTest::keyClick(list, Qt::Key_Menu);
  EXPECT_EQ(menu_for, "Pin to top");
  EXPECT_EQ(store->chats(user_id).size(), 400u);
}

}  // namespace
}  // namespace pellora::client::testing
