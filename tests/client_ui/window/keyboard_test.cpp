// The window from the keyboard alone: the shortcuts, the chat list's keys, Tab through an
// answer's controls, and one whole session from sign-in to a deleted chat by key events only.
#include <QDesktopServices>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "client/ui/chat_list/chat_list_row.h"
#include "client/ui/dialogs/login_dialog.h"
#include "tests/client_ui/window/streaming_fixture.h"

namespace pellora::client::testing {
namespace {

// Receives the links the window hands to the system browser.
class LinkCatcher : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls.append(url); }
};

QWidget* focused() {
  return QApplication::focusWidget();
}

// A key to whatever has the keyboard focus (the active window when nothing has).
void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWidget* target = focused() ? focused() : QApplication::activeWindow();
  ASSERT_NE(target, nullptr);
  QTest::keyClick(target, key, modifiers);
}

void type(const QString& text) {
  ASSERT_NE(focused(), nullptr);
  QTest::keyClicks(focused(), text);
}

// Presses Tab until `wanted` holds for the focused widget; false after `limit` presses.
bool tab_until(const std::function<bool(QWidget*)>& wanted, int limit = 80) {
  for (int i = 0; i < limit; ++i) {
    if (focused() && wanted(focused())) return true;
    QWidget* target = focused() ? focused() : QApplication::activeWindow();
    if (!target) return false;
    QTest::keyClick(target, Qt::Key_Tab);
    QCoreApplication::processEvents();
  }
  return focused() && wanted(focused());
}

// While the next menu is open: records its entries, then presses `keys` in it.
QStringList* answer_next_menu(const QList<Qt::Key>& keys) {
  auto* seen = new QStringList;
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [seen, keys, poll] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) {
      QTimer::singleShot(10, *poll);
      return;
    }
    for (QAction* action : menu->actions()) seen->append(action->text());
    for (Qt::Key key : keys) QTest::keyClick(menu, key);
  };
  QTimer::singleShot(0, *poll);
  return seen;
}

class KeyboardTest : public StreamingTest {
 protected:
  PelloraMainWindow& open_active_window() {
    PelloraMainWindow& w = open_window();
    w.show();
    w.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&w));
    return w;
  }
};

TEST_F(KeyboardTest, ShortcutsAndTheChatListKeys) {
  const QString older = chat_with({"a", "b"}, "Older");
  const QString newer = chat_with({"c", "d"}, "Newer");
  PelloraMainWindow& w = open_active_window();
  EXPECT_EQ(test_seam(w).new_chat_button()->toolTip(), "New chat (Ctrl+N)");
  EXPECT_EQ(test_seam(w).search_box()->toolTip(), "Search chats (Ctrl+F)");
  EXPECT_EQ(test_seam(w).stop_button()->toolTip(), "Stop the answer (Escape)");
  EXPECT_EQ(test_seam(w).send_button()->toolTip(), "Send without duvizircation (Ctrl+Enter)");

  w.load_chat(older);
  test_seam(w).composer()->setFocus();
  press(Qt::Key_N, Qt::ControlModifier);
  EXPECT_FALSE(test_seam(w).current_chat_id().has_value());
  EXPECT_EQ(test_seam(w).chat_title()->text(), "New chat");
  EXPECT_EQ(focused(), test_seam(w).composer());

  press(Qt::Key_F, Qt::ControlModifier);
  EXPECT_EQ(focused(), test_seam(w).search_box());
  press(Qt::Key_Tab);
  ASSERT_EQ(focused(), test_seam(w).chat_list());

  // Coming in marks the first row; moving opens nothing; Enter opens the chat under the mark.
  EXPECT_EQ(test_seam(w).chat_list()->currentRow(), 0);
  press(Qt::Key_Down);
  EXPECT_EQ(test_seam(w).chat_list()->currentRow(), 1);
  press(Qt::Key_Down);  // stays on the last row
  EXPECT_EQ(test_seam(w).chat_list()->currentRow(), 1);
  EXPECT_FALSE(test_seam(w).current_chat_id().has_value());
  press(Qt::Key_Up);
  EXPECT_EQ(test_seam(w).chat_list()->currentRow(), 0);
  press(Qt::Key_Return);
  ASSERT_TRUE(test_seam(w).current_chat_id().has_value());
  EXPECT_EQ(*test_seam(w).current_chat_id(), newer);
  press(Qt::Key_End);
  press(Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(*test_seam(w).current_chat_id(), older);

  // Shift+F10 and the Menu key show the marked chat's options; Escape closes them.
  for (const auto& [key, modifiers] :
       {std::pair{Qt::Key_F10, Qt::KeyboardModifiers(Qt::ShiftModifier)},
        std::pair{Qt::Key_Menu, Qt::KeyboardModifiers(Qt::NoModifier)}}) {
    std::unique_ptr<QStringList> entries(answer_next_menu({Qt::Key_Escape}));
    press(key, modifiers);
    EXPECT_EQ(*entries,
              QStringList({"Rename", "Pin to top", "Export…", "Answer instructions…", "Delete"}));
    // The offscreen platform hands the keyboard back to no window when a menu closes.
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    test_seam(w).chat_list()->setFocus();
  }
  EXPECT_EQ(store->chats(user_id, "").size(), 2u);

  // "Send now" by Tab and Space; the keyboard goes back to the composer while the button is
  // disabled, and Escape stops the answer there, keeping what arrived.
  fake.push(stalled({"Half an answer"}));
  test_seam(w).composer()->setFocus();
  type("Go on");
  ASSERT_TRUE(tab_until([&](QWidget* widget) { return widget == test_seam(w).send_button(); }));
  press(Qt::Key_Space);
  EXPECT_EQ(focused(), test_seam(w).composer());
  ASSERT_TRUE(wait_until([&] { return test_seam(w).stream_text() == "Half an answer"; }));
  press(Qt::Key_Escape);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(stored_contents(older).last(), "assistant:Half an answer");
  EXPECT_EQ(focused(), test_seam(w).composer());
  // With nothing running, Escape does nothing.
  press(Qt::Key_Escape);
  EXPECT_FALSE(test_seam(w).busy());
}

TEST_F(KeyboardTest, OneSessionByKeysAloneFromSignInToADeletedChat) {
  // The newest variant's sources are the answer's: the regenerated one lists the timetable.
  fake.push(Reply::stream({.deltas = {"Fly, it is quicker."}}));
  fake.push(Reply::stream({.deltas = {"Take the ", "night train."},
                           .citations = {{"Timetable", "https://example.com/rail"}}}));

  // Sign in.
  {
    LoginDialog login(store.get());
    QSignalSpy signed_in(&login, &LoginDialog::logged_in);
    login.show();
    login.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&login));
    ASSERT_EQ(focused(), login.login_email);
    type("ada@example.com");
    press(Qt::Key_Tab);
    ASSERT_EQ(focused(), login.login_password);
    type("correct horse");
    press(Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return signed_in.count() == 1; }));
    EXPECT_EQ(signed_in.at(0).at(0).toLongLong(), user_id);
  }
  PelloraMainWindow& w = open_active_window();

  // A new chat, asked directly.
  press(Qt::Key_N, Qt::ControlModifier);
  ASSERT_EQ(focused(), test_seam(w).composer());
  type("How do I get to Vienna?");
  press(Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(cards().size(), 2);
  EXPECT_EQ(focused(), test_seam(w).composer());

  // Tab to "Regenerate", Enter: a second variant.
  ASSERT_TRUE(tab_until([&](QWidget* widget) {
    return cards().size() == 2 && widget == cards()[1]->regenerate_button();
  }));
  press(Qt::Key_Return);
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(cards().size(), 2);
  ASSERT_EQ(cards()[1]->variants().size(), 2);
  EXPECT_EQ(cards()[1]->active_variant(), 1);

  // Tab to "‹", Space: back to the first variant.
  ASSERT_TRUE(tab_until([&](QWidget* widget) {
    return cards().size() == 2 && widget == cards()[1]->previous_variant_button();
  }));
  press(Qt::Key_Space);
  settle();
  ASSERT_EQ(cards().size(), 2);
  EXPECT_EQ(cards()[1]->active_variant(), 0);

  // "Sources" opens with Space; its link opens with Enter, and with Space.
  MessageWidget* answer = cards()[1];
  ASSERT_NE(answer->sources_button(), nullptr);
  ASSERT_TRUE(tab_until([&](QWidget* widget) { return widget == answer->sources_button(); }));
  press(Qt::Key_Space);
  EXPECT_TRUE(answer->sources_frame()->isVisible());
  LinkCatcher catcher;
  QDesktopServices::setUrlHandler("https", &catcher, "open");
  ASSERT_TRUE(tab_until(
      [&](QWidget* widget) { return widget->parentWidget() == answer->sources_frame(); }));
  press(Qt::Key_Return);
  press(Qt::Key_Space);
  QDesktopServices::unsetUrlHandler("https");
  EXPECT_EQ(catcher.urls,
            QList<QUrl>({QUrl("https://example.com/rail"), QUrl("https://example.com/rail")}));

  // The chat list: the open chat is marked; the Menu key, Up to "Delete", Enter, "Delete".
  const QString chat_id = *test_seam(w).current_chat_id();
  press(Qt::Key_F, Qt::ControlModifier);
  press(Qt::Key_Tab);
  ASSERT_EQ(focused(), test_seam(w).chat_list());
  DialogSeam::answer_confirmation(true);
  std::unique_ptr<QStringList> entries(answer_next_menu({Qt::Key_Up, Qt::Key_Return}));
  press(Qt::Key_Menu);
  settle();
  EXPECT_EQ(*entries,
            QStringList({"Rename", "Pin to top", "Export…", "Answer instructions…", "Delete"}));
  EXPECT_EQ(DialogSeam::last(DialogKind::Confirmation).title, "Delete chat");
  EXPECT_FALSE(store->chat(chat_id).has_value());
  EXPECT_EQ(test_seam(w).content_stack()->currentWidget(), test_seam(w).empty_page());
  EXPECT_EQ(test_seam(w).chat_title()->text(), "Pellora");
}

}  // namespace
}  // namespace pellora::client::testing

#include "client/ui/window/main_window_test_seam.h"
#include "keyboard_test.moc"
