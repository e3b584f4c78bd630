// What a screen reader finds: every control of the main window, the sign-in and settings
// dialogs and every card kind has a name; a question card speaks its question; a finished
// answer is announced without moving the keyboard focus.
#include <QAccessible>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include "client/ui/chat_list/chat_list_row.h"
#include "client/ui/dialogs/login_dialog.h"
#include "client/ui/dialogs/settings_dialog.h"
#include "client/ui/interview/clarify_widgets.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/access/accessibility_walk.h"
#include "tests/client_ui/window/streaming_fixture.h"

namespace pellora::client::testing {
namespace {

// Shows the windows, dialogs and cards, walks their accessibility trees with unnamed_elements, and
// fails if an element has no name or if fewer were checked than expected. full_chat fills the
// store first, so that the main window has variants, sources and a pinned row to show, and settle
// runs after a change and before the tree is read. One test tries the walk on controls that lack a
// name, because the naming tests depend on its report. The last two tests deal with keyboard focus
// and descriptions, and need an active window.
class AccessibilityTest : public StreamingTest {
 protected:
  // A chat with a question, an answer of two variants with two sources, and a pinned neighbour.
  QString full_chat() {
    // The pinned chat is created and changed before the other one, yet it is expected in row 0, so
    // its place there comes from the pin and not from being recent.
    const QString pinned = store->create_chat(user_id, "gpt-5.4-mini", false);
    store->update_chat(pinned, {{"title", "Holiday plans"}, {"pinned", true}});
    const QString id = store->create_chat(user_id, "gpt-5.4-mini", false);
    store->update_chat(id, {{"title", "Taxes"}});
    store->add_message(id, "user", "What is due in May?");
    // The second source has no title, so its entry must get a name from something else to pass the
    // walk.
    const QJsonArray sources{QJsonObject{{"title", "Tax office"}, {"url", "https://example.com/t"}},
                             QJsonObject{{"title", ""}, {"url", "https://example.com/u"}}};
    const QString answer =
        store->add_message(id, "assistant", "The **return**.", "gpt-5.4", sources);
    // The added variant becomes the active one, which is why the checks expect "Variant 2 / 2" and
    // quote this text.
    store->add_variant(answer, "Your return, see https://example.com/t.", "gpt-5.4", sources);
    return id;
  }

  static void show_and_settle(QWidget& widget) {
    widget.show();
    QCoreApplication::processEvents();
    settle();
  }
};

void expect_all_named(QWidget* root, int at_least, const char* what) {
  const UnnamedReport report = unnamed_elements(root);
  // With this variable set, each listed element goes to stderr, which helps when a minimum has to
  // be chosen again.
  if (qEnvironmentVariableIsSet("PELLORA_LIST_CHECKED")) {
    for (const QString& line : report.listed) fprintf(stderr, "%s: %s\n", what, qPrintable(line));
  }
  EXPECT_TRUE(report.unnamed.isEmpty()) << what << ": " << report.unnamed.join("; ").toStdString();
  // A walk that reached nothing would report nothing unnamed and pass. The minimum rules that out,
  // and being a lower bound it allows controls to be added.
  EXPECT_GE(report.checked, at_least) << what;
}

// The walk itself finds what lacks a name, inside a list's row widgets too.
TEST_F(AccessibilityTest, TheWalkReportsAnUnnamedControl) {
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  layout->addWidget(new QLineEdit(&host));
  auto* list = new QListWidget(&host);
  list->setAccessibleName("List");
  auto* item = new QListWidgetItem(list);
  // The item itself has a name, so the button placed on it is the only nameless element in the
  // list.
  item->setData(Qt::AccessibleTextRole, "Row");
  // The button's only text is an ellipsis sign, and the walk must not accept a bare symbol as a
  // name.
  list->setItemWidget(item, new QPushButton(QString(QChar(0x22EF))));
  layout->addWidget(list);
  host.show();
  settle();
  const UnnamedReport report = unnamed_elements(&host);
  // One is the line edit, the other the button inside the row.
  EXPECT_EQ(report.unnamed.size(), 2) << report.unnamed.join("; ").toStdString();
}

TEST_F(AccessibilityTest, EveryControlOfTheMainWindowHasAName) {
  const QString id = full_chat();
  PelloraMainWindow& w = open_window();
  w.load_chat(id);
  show_and_settle(w);
  // Each card is built first, so that the walk also meets the controls inside it.
  for (MessageWidget* card : cards()) card->ensure_built();
  // An error card and an attachment chip as well.
  test_seam(w)._insert_message_widget(new MessageWidget(
      test_seam(w).theme(), QString(), "assistant", "It failed.", {}, {}, {}, 0, false, true));
  test_seam(w).pending_attachments().append(
      Attachment{"/tmp/notes.txt", "notes.txt", "text/plain", "eA==", 1});
  // The attachment was put straight into the list, so the row of chips has to be refreshed by
  // hand.
  test_seam(w)._refresh_attachment_row();
  // Card 0 is the question and card 1 the answer. value() gives a null pointer when there is no
  // such card, which the next check catches.
  MessageWidget* answer = cards().value(1);
  ASSERT_NE(answer, nullptr);
  ASSERT_NE(answer->sources_button(), nullptr);
  // Opens the sources, so that their entries are part of the walk as well.
  answer->sources_button()->click();
  settle();
  expect_all_named(&w, 27, "main window");

  // The rows read as their titles; the pinned one says so; the options buttons say whose.
  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(test_seam(w).chat_list());
  ASSERT_NE(list, nullptr);
  QStringList row_names;
  for (int i = 0; i < list->childCount(); ++i) {
    // The list can have children that are not rows, so only those with the list item role are
    // collected.
    if (list->child(i)->role() == QAccessible::ListItem) {
      row_names << list->child(i)->text(QAccessible::Name);
    }
  }
  EXPECT_EQ(row_names, QStringList({"Holiday plans, pinned", "Taxes"}));
  auto* row = test_seam(w).chat_list()->row_widget(0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->menu_button()->accessibleName(), "Options for Holiday plans, pinned");
  // The options button is in the tree, inside its row, and the row knows its list.
  QAccessibleInterface* first = list->child(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->object(), row);
  EXPECT_EQ(first->parent()->object(), test_seam(w).chat_list());
  // Going down with child(0) and back with indexOfChild must agree, or a screen reader loses its
  // place in the list.
  EXPECT_EQ(list->indexOfChild(first), 0);
  QAccessibleInterface* options = nullptr;
  // The button is looked for by its object, so the test does not depend on the order of the row's
  // children.
  for (int i = 0; i < first->childCount(); ++i) {
    if (first->child(i)->object() == row->menu_button()) options = first->child(i);
  }
  ASSERT_NE(options, nullptr) << "the options button is not in the tree";
  EXPECT_EQ(options->role(), QAccessible::PushButton);
  EXPECT_EQ(options->text(QAccessible::Name), "Options for Holiday plans, pinned");
  // The open chat's row reads as selected.
  test_seam(w)._select_chat_from_row(row->chat_id());
  // This interface was fetched before the chat was selected, so the state has to be worked out at
  // the time of the call.
  EXPECT_TRUE(first->state().selected);
  EXPECT_EQ(row->menu_button()->toolTip(), "Chat options");

  // Icon-only buttons say what they do.
  EXPECT_EQ(test_seam(w).settings_button()->accessibleName(), "Settings");
  EXPECT_EQ(test_seam(w).composer()->accessibleName(), "Message");
  EXPECT_TRUE(test_seam(w).composer()->accessibleDescription().startsWith(
      test_seam(w).composer()->placeholderText()));
  EXPECT_EQ(answer->previous_variant_button()->accessibleName(), "Previous variant");
  EXPECT_EQ(answer->next_variant_button()->accessibleName(), "Next variant");
  // The description names the variant and the message the button changes.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(answer->previous_variant_button())
                ->text(QAccessible::Description),
            QString::fromUtf8(
                "Variant 2 / 2 (message 2, answer \u201CYour return, see https://example.com/t.\u201D)"));
  EXPECT_EQ(
      QAccessible::queryAccessibleInterface(test_seam(w).search_box())->text(QAccessible::Name),
      "Search chats");
}

TEST_F(AccessibilityTest, EveryPageOfTheSignInDialogAndTheSettingsDialogIsNamed) {
  LoginDialog login(store.get());
  show_and_settle(login);
  // A stacked widget shows one page at a time, so each page is made current before it is walked.
  for (int page = 0; page < login.stack->count(); ++page) {
    login.stack->setCurrentIndex(page);
    settle();
    // The temporary byte array lives until the end of the whole statement, so the pointer stays
    // valid during the call.
    expect_all_named(&login, 3, QStringLiteral("sign-in page %1").arg(page).toUtf8().constData());
  }
  const auto account = store->user(user_id);
  ASSERT_TRUE(account);
  SettingsDialog settings(store.get(), *account, DEFAULT_MODELS(), {{"theme", "light"}});
  show_and_settle(settings);
  expect_all_named(&settings, 9, "settings dialog");
}

TEST_F(AccessibilityTest, EveryCardKindIsNamed) {
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  const QJsonArray sources{QJsonObject{{"title", "A"}, {"url", "https://example.com/a"}}};
  // Index 1 is the middle of three variants and matches the shown text "Two", so there is a
  // variant to go to on either side.
  auto* answer = new MessageWidget(DARK, "m1", "assistant", "Two", "gpt-5.4", sources,
                                   {"One", "Two", "Three"}, 1);
  // The order matters: cards[6] is cast to ClarifyQuestionWidget below, so a card inserted before
  // it means that index must change too.
  const QList<QWidget*> cards = {
      new MessageWidget(DARK, "m0", "user", "Hello"),
      answer,
      new MessageWidget(DARK, QString(), "assistant", "Broke", {}, {}, {}, 0, false, true),
      new MessageWidget(DARK, QString(), "assistant", QString(), "gpt-5.4", {}, {}, 0, true),
      make_recap_card(DARK, "Which colour?"),
      make_answer_card(DARK, "Black"),
      new ClarifyQuestionWidget(DARK, "Which colour?",
                                QJsonArray{QJsonObject{{"label", "A"}, {"text", "Black & white"}}},
                                true, "It matters.", true, 2, 5),
      new ClarifyQuestionWidget(DARK, "Which size?",
                                QJsonArray{QJsonObject{{"label", "A"}, {"text", "Small"}}}, false,
                                QString(), false),
      new FinalPromptWidget(DARK, "The prompt."),
  };
  // The layout makes host the parent of each card, so the cards are deleted along with it.
  for (QWidget* card : cards) layout->addWidget(card);
  show_and_settle(host);
  answer->sources_button()->click();
  settle();
  expect_all_named(&host, 24, "cards");
  auto* choice = static_cast<ClarifyQuestionWidget*>(cards[6])->choice_buttons().value(0);
  ASSERT_NE(choice, nullptr);
  // In a button's text Qt reads a single "&" as the mark of a shortcut key. The name must still
  // give the answer as it was written.
  EXPECT_EQ(choice->accessibleName(), "Black & white");
}

TEST_F(AccessibilityTest, AQuestionCardFocusesItsAnswerAndCarriesTheQuestion) {
  // With a custom answer allowed the text field should get the focus, otherwise the first choice
  // button.
  const struct {
    bool custom;
    const char* question;
  } cases[] = {{true, "What will you use it for?"}, {false, "Which size?"}};
  for (const auto& c : cases) {
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* card = new ClarifyQuestionWidget(
        LIGHT, c.question, QJsonArray{QJsonObject{{"label", "A"}, {"text", "Small"}}}, c.custom,
        QString(), false);
    layout->addWidget(card);
    host.show();
    host.activateWindow();
    // Without an active window no widget has the keyboard focus, and the check below could not
    // succeed.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    QWidget* expected = c.custom ? static_cast<QWidget*>(card->answer_field())
                                 : static_cast<QWidget*>(card->choice_buttons().value(0));
    ASSERT_NE(expected, nullptr);
    // The focus may arrive some time after the window becomes active, so it is polled up to a
    // limit.
    EXPECT_TRUE(wait_until([&] { return QApplication::focusWidget() == expected; }, 2000))
        << c.question;
    // The focused control carries the question itself, so a screen reader that lands there can
    // speak it without visiting the card.
    EXPECT_EQ(expected->accessibleDescription(), c.question);
    EXPECT_EQ(card->accessibleDescription(), c.question);
  }
}

TEST_F(AccessibilityTest, AFinishedAnswerIsAnnouncedAndTheFocusStays) {
  // The reply is queued before the message is sent, so it is ready when the request arrives.
  fake.push(Reply::stream({.deltas = {"Done ", "here."}}));
  PelloraMainWindow& w = open_window();
  w.new_chat();
  w.show();
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  // Gives the focus a known place, so that the last check can tell whether the finished answer
  // moved it.
  test_seam(w).composer()->setFocus();
  QTest::keyClicks(test_seam(w).composer(), "Hi");
  QTest::keyClick(test_seam(w).composer(), Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(wait_idle());
  QList<MessageWidget*> shown = cards();
  // Asserted rather than expected, because the lines below index both cards.
  ASSERT_EQ(shown.size(), 2);
  // The stored answer carries what the alert reads out (the alert itself reaches only a running
  // screen reader's bridge); the question above it says nothing new.
  EXPECT_FALSE(shown[1]->message_id().isEmpty());
  EXPECT_EQ(shown[1]->accessibleDescription(), "Pellora AI has finished answering.");
  EXPECT_TRUE(shown[0]->accessibleDescription().isEmpty());
  EXPECT_EQ(QApplication::focusWidget(), test_seam(w).composer());
}

}  // namespace
}  // namespace pellora::client::testing
