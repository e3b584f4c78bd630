// What the accessibility bridge reads out, control by control: each case reads a control the
// way Qt's bridge does (its interface's name, value, description, label relations, children
// and actions), never the widget's properties. (The events the bridge sends on need a running
// bridge: the end-to-end test listens for them through AT-SPI.)
#include <QAccessible>
#include <QInputDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>
#include <functional>

#include "client/ui/access/value_label.h"
#include "client/ui/chat_list/chat_list_accessible.h"
#include "client/ui/chat_list/chat_list_model.h"
#include "client/ui/chat_list/chat_list_row.h"
#include "client/ui/chat_list/chat_list_view.h"
#include "client/ui/dialogs/settings_dialog.h"
#include "client/ui/interview/clarify_widgets.h"
#include "client/ui/widgets/jump_to_latest_button.h"
#include "client/ui/widgets/multiline_text_dialog.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/access/accessibility_walk.h"
#include "tests/client_ui/window/streaming_fixture.h"

namespace pellora::client::testing {
namespace {

QAccessibleInterface* iface(QObject* object) {
  return QAccessible::queryAccessibleInterface(object);
}

QString name_of(QObject* object) {
  QAccessibleInterface* node = iface(object);
  return node ? node->text(QAccessible::Name) : QStringLiteral("(no interface)");
}

// The names of the children of a node, as the bridge lists them.
QStringList child_names(QAccessibleInterface* node) {
  QStringList names;
  for (int i = 0; node && i < node->childCount(); ++i) {
    names << (node->child(i) ? node->child(i)->text(QAccessible::Name) : QString("(null)"));
  }
  return names;
}

// The actions a reader offers on a node, by their shown names.
QStringList action_names(QAccessibleInterface* node) {
  QStringList names;
  if (QAccessibleActionInterface* actions = node ? node->actionInterface() : nullptr) {
    for (const QString& action : actions->actionNames()) {
      names << actions->localizedActionName(action);
    }
  }
  return names;
}

class BridgeReadingTest : public StreamingTest {
 protected:
  // "Holiday plans" (pinned) and "Taxes" with a question and a two-variant answer.
  QString two_chats() {
    const QString pinned = store->create_chat(user_id, "gpt-5.4-mini", false);
    store->update_chat(pinned, {{"title", "Holiday plans"}, {"pinned", true}});
    const QString id = store->create_chat(user_id, "gpt-5.4-mini", false);
    store->update_chat(id, {{"title", "Taxes"}});
    store->add_message(id, "user", "What is due in May this year for me?");
    const QString answer = store->add_message(id, "assistant", "The **return**.", "gpt-5.4");
    store->add_variant(answer, "Your return, see the office.", "gpt-5.4", QJsonArray());
    store->add_message(id, "user", "And in June?");
    store->add_message(id, "assistant", "Nothing is due.", "gpt-5.4");
    return id;
  }

  ChatListRow* row(int index) {
    return test_seam(window).chat_list()->row_widget(index);
  }
};

// Every row of what a listener hears, read through the bridge's interfaces.
TEST_F(BridgeReadingTest, EachControlReadsAsItShould) {
  PelloraMainWindow& w = open_window();
  // The chats come after the window, as in the session where the account was just made.
  const QString taxes = two_chats();
  // The list is made again from the store, and filtered and cleared as when searching.
  test_seam(w)._load_chats();
  test_seam(w).search_box()->setText("a");
  test_seam(w).search_box()->clear();
  w.load_chat(taxes);
  settle();
  for (MessageWidget* card : cards()) card->ensure_built();
  settle();
  MainWindowTestSeam seam = test_seam(w);
  QAccessibleInterface* list = iface(seam.chat_list());
  ASSERT_NE(list, nullptr);

  const struct {
    const char* control;
    std::function<QString()> heard;
    QString expected;
  } cases[] = {
      {"top bar chat title", [&] { return name_of(seam.chat_title()); }, "Chat title: Taxes"},
      {"top bar chat title's value",
       [&] { return iface(seam.chat_title())->text(QAccessible::Value); }, "Taxes"},
      {"credit badge", [&] { return name_of(seam.credit_label()); },
       "Credit balance: 1,000.00 Credits"},
      {"model combo box's label", [&] { return label_names(iface(seam.model_combo())).join(","); },
       "Model"},
      {"response length combo box's label",
       [&] { return label_names(iface(seam.length_combo())).join(","); }, "Response length"},
      {"the conversation's scroll bar",
       [&] { return name_of(seam.scroll()->verticalScrollBar()); }, "Conversation"},
      {"chat list's entries", [&] { return child_names(list).join(" | "); },
       "Holiday plans, pinned | Taxes"},
      {"a chat row's children", [&] { return child_names(list->child(0)).join(" | "); },
       "Holiday plans, pinned | Options for Holiday plans, pinned"},
      {"a chat row's options action",
       [&] { return action_names(list->child(1)).filter("Options").join(","); }, "Options"},
      {"hit test at a row's options button",
       [&] {
         QPushButton* button = row(1)->menu_button();
         const QPoint at = button->mapToGlobal(button->rect().center());
         QAccessibleInterface* entry = list->childAt(at.x(), at.y());
         QAccessibleInterface* inner = entry ? entry->childAt(at.x(), at.y()) : nullptr;
         return inner ? inner->text(QAccessible::Name) : QStringLiteral("(nothing)");
       },
       "Options for Taxes"},
      {"Jump to latest, in the tree",
       [&] {
         QAccessibleInterface* node = node_in_tree(&w, seam.jump_to_latest_button());
         return node ? node->text(QAccessible::Name) : QStringLiteral("(not in the tree)");
       },
       "Jump to latest"},
      {"Jump to latest's shortcut",
       [&] {
         QAccessibleInterface* node = iface(seam.jump_to_latest_button());
         return node->actionInterface()
             ->keyBindingsForAction(QAccessibleActionInterface::pressAction())
             .join(",");
       },
       "Ctrl+End"},
      {"the Copy buttons' descriptions",
       [&] {
         QStringList said;
         for (MessageWidget* card : cards()) {
           if (card->copy_button()) said << iface(card->copy_button())->text(QAccessible::Description);
         }
         return said.join(" | ");
       },
       QString::fromUtf8("Copy the message (message 1, your message \u201CWhat is due in May "
                         "this\u2026\u201D) | ") +
           COPY_ANSWER_TOOLTIP +
           QString::fromUtf8(" (message 2, answer \u201CYour return, see the office.\u201D) | "
                             "Copy the message (message 3, your message \u201CAnd in June?\u201D) "
                             "| ") +
           COPY_ANSWER_TOOLTIP +
           QString::fromUtf8(" (message 4, answer \u201CNothing is due.\u201D)")},
      {"the Edit buttons keep one name",
       [&] {
         QStringList names;
         for (MessageWidget* card : cards()) {
           if (card->edit_button()) names << name_of(card->edit_button());
         }
         return names.join(",");
       },
       "Edit message,Edit message"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.heard(), c.expected) << c.control;
}

// The chat list is one Tab stop, and Tab goes through the cards as they read.
TEST_F(BridgeReadingTest, TabLeavesTheListAtOnceAndReadsTheCardsInOrder) {
  const QString taxes = two_chats();
  PelloraMainWindow& w = open_window();
  w.load_chat(taxes);
  settle();
  // Built from the bottom up, as when a chat opens at its newest message.
  const QList<MessageWidget*> shown = cards();
  ASSERT_EQ(shown.size(), 4);
  for (qsizetype i = shown.size() - 1; i >= 0; --i) shown[i]->ensure_built();
  settle();
  MainWindowTestSeam seam = test_seam(w);

  auto next_stop = [](QWidget* from) {
    QWidget* next = from->nextInFocusChain();
    while (next && next != from && !(next->focusPolicy() & Qt::TabFocus)) {
      next = next->nextInFocusChain();
    }
    return next;
  };
  EXPECT_EQ(next_stop(seam.chat_list()), seam.settings_button())
      << "Tab from the chat list went to " << name_of(next_stop(seam.chat_list())).toStdString();

  // Each stop inside the conversation belongs to the same card as the one before or a later one.
  QStringList out_of_order;
  int last_card = -1;
  QWidget* stop = seam.scroll();
  for (int i = 0; i < 200; ++i) {
    stop = next_stop(stop);
    if (!stop || !seam.scroll_content()->isAncestorOf(stop)) break;
    int card = -1;
    for (qsizetype c = 0; c < shown.size(); ++c) {
      if (shown[c] == stop || shown[c]->isAncestorOf(stop)) card = static_cast<int>(c);
    }
    if (card < last_card) out_of_order << QStringLiteral("%1 of card %2").arg(name_of(stop)).arg(card);
    last_card = std::max(last_card, card);
  }
  EXPECT_TRUE(out_of_order.isEmpty()) << out_of_order.join("; ").toStdString();
  EXPECT_EQ(last_card, 3) << "Tab reaches the last card";
}

// Rows found by their messages read as their chats, and have their options.
TEST_F(BridgeReadingTest, ARowFoundByMessageSearchIsNamed) {
  PelloraMainWindow& w = open_window();
  two_chats();
  test_seam(w)._load_chats();  // the chats came after the window
  ASSERT_TRUE(search_and_wait(w, "office"));
  QAccessibleInterface* list = iface(test_seam(w).chat_list());
  ASSERT_EQ(list->childCount(), 1);
  EXPECT_EQ(list->child(0)->text(QAccessible::Name), "Taxes");
  EXPECT_TRUE(child_names(list->child(0)).contains("Options for Taxes"))
      << child_names(list->child(0)).join(" | ").toStdString();
}

// Qt keeps the first interface it made for an object: with a screen reader already running,
// one is made while the window is still being built, before the list or a label is marked.
// Marking it afterwards still gives the reader the rows with their options and the values.
TEST_F(BridgeReadingTest, AnInterfaceMadeBeforeTheMarkingIsReplaced) {
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  auto* list = new ChatListView;
  layout->addWidget(list);
  auto* badge = new QLabel("12.00 Credits");
  layout->addWidget(badge);
  ASSERT_NE(iface(list), nullptr);  // Qt's own list and label interfaces, cached
  ASSERT_NE(iface(badge), nullptr);
  make_chat_list_accessible(list);
  name_value_label(badge, "Credit balance");
  ChatRow chat;
  chat.id = "c1";
  chat.title = "Taxes";
  list->chat_model()->put_chat(chat);
  host.show();
  settle();
  QAccessibleInterface* entry = iface(list)->child(0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->text(QAccessible::Name), "Taxes");
  EXPECT_TRUE(child_names(entry).contains("Options for Taxes")) << child_names(entry).join(" | ").toStdString();
  EXPECT_EQ(action_names(entry).filter("Options").size(), 1);
  // The action opens the row's options, once the reader's call has returned.
  ChatListRow* chat_row = list->row_widget(0);
  ASSERT_NE(chat_row, nullptr);
  QSignalSpy menu(chat_row, &ChatListRow::menu_requested);
  entry->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
  EXPECT_EQ(menu.count(), 0);
  settle();
  EXPECT_EQ(menu.count(), 1);
  EXPECT_EQ(name_of(badge), "Credit balance: 12.00 Credits");
  show_value(badge, "11.50 Credits");
  EXPECT_EQ(name_of(badge), "Credit balance: 11.50 Credits") << "the tree has the new value";
  EXPECT_EQ(iface(badge)->text(QAccessible::Value), "11.50 Credits");
}

// Dialogs and cards: the settings balance, the edit field and the recap card.
TEST_F(BridgeReadingTest, DialogFieldsAndRecapCardsReadAsWhatTheyShow) {
  const auto account = store->user(user_id);
  ASSERT_TRUE(account);
  SettingsDialog settings(store.get(), *account, DEFAULT_MODELS(), {{"theme", "light"}});
  QInputDialog edit;
  prepare_multiline_text_dialog(edit, "Edit message", "Message", "Hello");
  auto* field = edit.findChild<QPlainTextEdit*>();
  ASSERT_NE(field, nullptr);
  MessageWidget* recap = make_recap_card(DARK, "Which colour?");
  MessageWidget* answer = make_answer_card(DARK, "Black");

  const struct {
    const char* control;
    std::function<QString()> heard;
    QString expected;
  } cases[] = {
      {"settings balance", [&] { return name_of(settings.balance_label()); },
       "1,000.00 Pellora Credits"},
      {"settings balance's description",
       [&] { return iface(settings.balance_label())->text(QAccessible::Description); },
       "Prototype balance"},
      {"edit dialog's field", [&] { return name_of(field); }, "Message"},
      {"edit dialog field's label", [&] { return label_names(iface(field)).join(","); },
       "Message"},
      {"recap card", [&] { return name_of(recap); }, "Recap of the clarifying question"},
      {"answer under a recap", [&] { return name_of(answer); },
       "Your answer to the clarifying question"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.heard(), c.expected) << c.control;
  delete recap;
  delete answer;
}

}  // namespace
}  // namespace pellora::client::testing
