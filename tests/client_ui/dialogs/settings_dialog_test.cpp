// The settings dialog on its own (rows, initial values, the URL rule) and in the window: storing
// what it returns, the theme redraw, the backend re-test, a blank token, and log-out.
#include "client/ui/dialogs/settings_dialog.h"

#include <QApplication>
#include <QFormLayout>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "client/core/client_constants.h"
#include "client/ui/app/client_app.h"
#include "client/ui/dialogs/login_dialog.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/duvizircation_fixture.h"

namespace pellora::client::testing {
namespace {

// Sets only the id, the email and the credits; the other fields keep whatever a new UserRow gives
// them.
UserRow account_with(double credits) {
  UserRow row;
  row.id = 7;
  row.email = "grace@example.com";
  row.credits = credits;
  return row;
}

// The row labels of the dialog's form, top to bottom.
QStringList row_labels(SettingsDialog& dialog) {
  QStringList out;
  // Searches inside the card's frame, so that a form layout elsewhere in the dialog cannot be
  // picked up by mistake.
  auto* form = dialog.findChild<QFrame*>("SettingsCard")->findChild<QFormLayout*>();
  for (int row = 0; row < form->rowCount(); ++row) {
    // A row that spans both columns has no item in the label role, so it is skipped and adds
    // nothing to the list.
    if (auto* item = form->itemAt(row, QFormLayout::LabelRole)) {
      out << qobject_cast<QLabel*>(item->widget())->text();
    }
  }
  return out;
}

class SettingsDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_app();
    DialogSeam::intercept();
  }
  void TearDown() override { DialogSeam::release(); }
};

TEST_F(SettingsDialogTest, ShowsItsRowsInOrderWithTheirFixedParts) {
  SettingsDialog dialog(nullptr, account_with(1000.0), DEFAULT_MODELS(), {});
  EXPECT_EQ(dialog.windowTitle(), "Pellora Settings");
  EXPECT_EQ(dialog.minimumWidth(), 560);
  EXPECT_TRUE(dialog.isModal());
  EXPECT_EQ(row_labels(dialog),
            QStringList({"Appearance", "Default model", "Default response length", "Backend URL",
                         "Backend token", "Local account", "Prototype balance"}));
  // The item positions matter beyond this test: others choose the light theme with index 1 and the
  // concise length with index 0.
  EXPECT_EQ(dialog.theme_combo()->itemText(1), "Light");
  EXPECT_EQ(dialog.length_combo()->itemData(2).toString(), "detailed");
  ASSERT_EQ(dialog.model_combo()->count(), DEFAULT_MODELS().size());
  EXPECT_EQ(dialog.model_combo()->itemText(3), "GPT-5.5");
  EXPECT_EQ(dialog.token_edit()->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(dialog.email_edit()->isReadOnly());
  EXPECT_EQ(dialog.email_edit()->text(), "grace@example.com");
  EXPECT_EQ(dialog.balance_label()->objectName(), "CreditBadge");
  EXPECT_EQ(dialog.note_label()->objectName(), "Muted");
  EXPECT_TRUE(dialog.note_label()->wordWrap());
  EXPECT_EQ(dialog.note_label()->text(),
            "This prototype stores accounts, chats, and credits locally. Local credits are for "
            "testing and are not a secure payment system.");
  EXPECT_EQ(dialog.logout_button()->objectName(), "DangerButton");
  EXPECT_EQ(dialog.save_button()->objectName(), "PrimaryButton");
  EXPECT_EQ(dialog.save_button()->text(), "Save settings");
  EXPECT_EQ(dialog.cancel_button()->text(), "Cancel");
}

TEST_F(SettingsDialogTest, StartsFromTheSettingsMapWithDefaultsAndFirstItems) {
  // One settings map and what the dialog must show for it. The first three expected values are
  // compared with `values()`, the URL and the token with their fields.
  struct Case {
    const char* name;
    QMap<QString, QString> settings;
    QString theme, model, length, url, token;
  };
  // A missing key and an unknown value end differently. Without "default_model" the dialog picks
  // gpt-5.4-mini, but with "gpt-9" it falls to the first item, gpt-5.4-nano. In the same way the
  // length is "balanced" when missing and "concise" when unknown. A token that is present but
  // empty counts as given, so the default does not replace it.
  const std::vector<Case> cases = {
      {"empty map",
       {},
       "dark",
       "gpt-5.4-mini",
       "balanced",
       DEFAULT_BACKEND_URL(),
       DEFAULT_ACCESS_TOKEN()},
      {"all given",
       {{"theme", "light"},
        {"default_model", "gpt-5.5"},
        {"default_response_length", "detailed"},
        {"backend_url", "http://10.0.0.2:9000"},
        {"backend_token", "s3cret"}},
       "light",
       "gpt-5.5",
       "detailed",
       "http://10.0.0.2:9000",
       "s3cret"},
      {"unknown values pick the first item",
       {{"theme", "purple"}, {"default_model", "gpt-9"}, {"default_response_length", "long"}},
       "dark",
       "gpt-5.4-nano",
       "concise",
       DEFAULT_BACKEND_URL(),
       DEFAULT_ACCESS_TOKEN()},
      {"empty token stays empty",
       {{"backend_token", ""}},
       "dark",
       "gpt-5.4-mini",
       "balanced",
       DEFAULT_BACKEND_URL(),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsDialog dialog(nullptr, account_with(0), DEFAULT_MODELS(), c.settings);
    const QMap<QString, QString> values = dialog.values();
    EXPECT_EQ(values.value("theme"), c.theme);
    EXPECT_EQ(values.value("default_model"), c.model);
    EXPECT_EQ(values.value("default_response_length"), c.length);
    // Read from the fields rather than from `values()`, so this is the text the user sees before
    // anything is trimmed for saving.
    EXPECT_EQ(dialog.url_edit()->text(), c.url);
    EXPECT_EQ(dialog.token_edit()->text(), c.token);
  }
}

TEST_F(SettingsDialogTest, ShowsTheBalanceGroupedWithTwoDecimals) {
  // The amounts cover zero, the thousands separator and rounding: 998.786 is shown as 998.79, and
  // 1234567.891 gets two separators and loses its last digit.
  const std::vector<std::pair<double, QString>> cases = {
      {0.0, "0.00 Pellora Credits"},
      {1000.0, "1,000.00 Pellora Credits"},
      {998.786, "998.79 Pellora Credits"},
      {1234567.891, "1,234,567.89 Pellora Credits"},
  };
  for (const auto& [credits, shown] : cases) {
    SettingsDialog dialog(nullptr, account_with(credits), DEFAULT_MODELS(), {});
    EXPECT_EQ(dialog.balance_label()->text(), shown) << credits;
  }
}

TEST_F(SettingsDialogTest, SaveTrimsTheUrlAndRefusesOneWithoutHttp) {
  struct Case {
    QString typed;
    QString saved;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"  http://127.0.0.1:8123///  ", "http://127.0.0.1:8123"},
      {"HTTPS://backend.example.com/", "HTTPS://backend.example.com"},
      {"Http://host:1/api/", "Http://host:1/api"},
      {"ftp://host", ""},
      {"127.0.0.1:8123", ""},
      {"   ", ""},
      {"", ""},
      {"http:/host", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    // The record is shared between rounds. Without this, a warning from a refused URL would still
    // be counted in a later round that expects none.
    DialogSeam::clear();
    SettingsDialog dialog(nullptr, account_with(5), DEFAULT_MODELS(), {});
    dialog.show();
    QSignalSpy saved(&dialog, &SettingsDialog::settings_saved);
    dialog.url_edit()->setText(c.typed);
    // Only the outer spaces may be trimmed from the token; the one in the middle has to survive as
    // "tok en".
    dialog.token_edit()->setText("  tok en  ");
    dialog.save_button()->click();
    if (c.saved.isEmpty()) {
      EXPECT_EQ(saved.count(), 0);
      EXPECT_TRUE(dialog.isVisible());
      // A refused save leaves the field exactly as typed, outer spaces included, so that the user
      // can correct it.
      EXPECT_EQ(dialog.url_edit()->text(), c.typed);
      const DialogRecord warning = DialogSeam::last(DialogKind::Warning);
      EXPECT_EQ(warning.title, "Pellora");
      EXPECT_EQ(warning.text, "The backend URL must begin with http:// or https://");
    } else {
      // An assertion rather than an expectation, because `saved.first()` below must not be called
      // on an empty list.
      ASSERT_EQ(saved.count(), 1);
      // The signal carries the whole map as its one argument, which the spy stores as a QVariant.
      // The map holds five keys: theme, model, length, URL and token.
      const auto values = saved.first().first().value<QMap<QString, QString>>();
      EXPECT_EQ(values.value("backend_url"), c.saved);
      EXPECT_EQ(values.value("backend_token"), "tok en");
      EXPECT_EQ(values.size(), 5);
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
      EXPECT_FALSE(dialog.isVisible());
      EXPECT_EQ(DialogSeam::count(DialogKind::Warning), 0);
    }
  }
}

TEST_F(SettingsDialogTest, CancelAndEscapeCloseWithoutSaving) {
  for (const bool escape : {false, true}) {
    SettingsDialog dialog(nullptr, account_with(5), DEFAULT_MODELS(), {});
    dialog.show();
    QSignalSpy saved(&dialog, &SettingsDialog::settings_saved);
    QSignalSpy logout(&dialog, &SettingsDialog::logout_requested);
    if (escape) {
      QTest::keyClick(&dialog, Qt::Key_Escape);
    } else {
      dialog.cancel_button()->click();
    }
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    // Needed beside the result check, because a dialog that was never closed also reports
    // Rejected.
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(saved.count(), 0);
    EXPECT_EQ(logout.count(), 0);
  }
}

TEST_F(SettingsDialogTest, EnterPressesTheFocusedButtonElseSaves) {
  enum class Focus { Field, Cancel, LogOut };
  for (const Focus focus : {Focus::Field, Focus::Cancel, Focus::LogOut}) {
    SettingsDialog dialog(nullptr, account_with(5), DEFAULT_MODELS(), {});
    dialog.show();
    QSignalSpy saved(&dialog, &SettingsDialog::settings_saved);
    QSignalSpy logout(&dialog, &SettingsDialog::logout_requested);
    // Starts as the Cancel button and is replaced for the other two cases. For a field, whichever
    // line edit is found first will do.
    QWidget* target = dialog.cancel_button();
    if (focus == Focus::LogOut) target = dialog.logout_button();
    if (focus == Focus::Field) target = dialog.findChild<QLineEdit*>();
    target->setFocus();
    QTest::keyClick(target, Qt::Key_Return);
    // The number printed on a failure is the position in `Focus`: 0 for the field, 1 for Cancel
    // and 2 for log-out.
    EXPECT_EQ(saved.count(), focus == Focus::Field ? 1 : 0) << static_cast<int>(focus);
    EXPECT_EQ(logout.count(), focus == Focus::LogOut ? 1 : 0) << static_cast<int>(focus);
    if (focus == Focus::Cancel) {
      EXPECT_EQ(dialog.result(), QDialog::Rejected);
    }
  }
}

// --- in the window ---

class SettingsWindowTest : public DuvizircationTest {
 protected:
  // Opens the settings through the sidebar button and hands the modal dialog to `drive`,
  // which must close it.
  bool through_dialog(const std::function<void(SettingsDialog&)>& drive) {
    bool seen = false;
    // Queued before the click, because the click does not return while the modal dialog is open.
    // The dialog's own event loop fires the timer, and `drive` runs from there.
    QTimer::singleShot(0, window.get(), [&] {
      // If no settings dialog is up, `drive` is not called and the function returns false. Callers
      // assert on the result, since checks made inside `drive` would otherwise be skipped
      // silently.
      if (auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget())) {
        seen = true;
        drive(*dialog);
      }
    });
    test_seam(window).settings_button()->click();
    settle();
    return seen;
  }

  // Returns the message cards in conversation order and leaves out other widgets. Tests keep the
  // pointers to find out whether a card was replaced.
  QList<MessageWidget*> message_cards() const {
    QList<MessageWidget*> out;
    for (QWidget* widget : conversation()) {
      if (auto* card = qobject_cast<MessageWidget*>(widget)) out.append(card);
    }
    return out;
  }

  QString open_stored_chat() {
    // The chat's model is neither the usual default, gpt-5.4-mini, nor the gpt-5.5 that a test
    // saves later, so a chat that wrongly took over a default would show.
    const QString chat_id = store->create_chat(user_id, "gpt-5.4", true);
    store->add_message(chat_id, "user", "Hello");
    store->add_message(chat_id, "assistant", "**Hi** there", "gpt-5.4");
    window->load_chat(chat_id);
    settle();
    return chat_id;
  }
};

TEST_F(SettingsWindowTest, TheDialogShowsTheCurrentBalanceAndCancelSavesNothing) {
  open_window();
  // Changes the credits directly in the store after the window has opened. The 749.50 expected
  // below is 1000 less 250.5, so a balance remembered from the opening would fail.
  store->update_credits(user_id, -250.5);
  QString shown;
  ASSERT_TRUE(through_dialog([&](SettingsDialog& dialog) {
    shown = dialog.balance_label()->text();
    dialog.theme_combo()->setCurrentIndex(1);
    dialog.cancel_button()->click();
  }));
  EXPECT_EQ(shown, "749.50 Pellora Credits");
  EXPECT_EQ(test_seam(window).settings().value("theme"), "dark");
  // The fallback "<unset>" comes back only when nothing is stored under the key, which shows that
  // Cancel wrote no theme at all.
  EXPECT_EQ(store->setting(QStringLiteral("user:%1:theme").arg(user_id), "<unset>"), "<unset>");
}

TEST_F(SettingsWindowTest, SavingStoresEveryValueAndTestsTheBackendAgain) {
  open_window();
  const QString chat_id = open_stored_chat();
  const QList<MessageWidget*> before = message_cards();
  const QString sheet = qApp->styleSheet();
  // The count so far is the baseline, because opening the window may already have asked the
  // backend. The checks below expect exactly one more request for each save.
  const std::size_t checks = backend->count("/health");

  ASSERT_TRUE(through_dialog([&](SettingsDialog& dialog) {
    dialog.model_combo()->setCurrentIndex(dialog.model_combo()->findData("gpt-5.5"));
    dialog.length_combo()->setCurrentIndex(0);
    // The same backend address with spaces and slashes around it, so the saved value must come out
    // equal to the plain URL.
    dialog.url_edit()->setText(" " + backend->url() + "/// ");
    dialog.token_edit()->setText("  team-token ");
    dialog.save_button()->click();
  }));

  // The theme, model and length are stored under a key that holds the user's id. The backend URL
  // and token have no such prefix, so the accounts in one store share them.
  const QString prefix = QStringLiteral("user:%1:").arg(user_id);
  EXPECT_EQ(store->setting(prefix + "theme"), "dark");
  EXPECT_EQ(store->setting(prefix + "default_model"), "gpt-5.5");
  EXPECT_EQ(store->setting(prefix + "default_response_length"), "concise");
  EXPECT_EQ(store->setting("backend_url"), backend->url());
  EXPECT_EQ(store->setting("backend_token"), "team-token");
  EXPECT_EQ(test_seam(window).settings().value("backend_url"), backend->url());
  EXPECT_EQ(test_seam(window)._headers().value("X-Pellora-Token"), "team-token");

  // Same theme: the style sheet and the open chat's cards are left as they were.
  EXPECT_EQ(qApp->styleSheet(), sheet);
  // Compares pointers, not contents: the list is equal only if the very same card widgets are
  // still in the conversation.
  EXPECT_EQ(message_cards(), before);
  // The open chat keeps its model; the next new chat takes the new defaults.
  EXPECT_EQ(test_seam(window)._selected_model(), "gpt-5.4");
  EXPECT_EQ(store->chat(chat_id)->model, "gpt-5.4");
  window->new_chat();
  EXPECT_EQ(test_seam(window)._selected_model(), "gpt-5.5");
  EXPECT_EQ(test_seam(window)._selected_response_length(), "concise");
  // The backend is asked again after every save, changed or not.
  EXPECT_TRUE(wait_until([&] { return backend->count("/health") == checks + 1; }));
  ASSERT_TRUE(wait_idle());
  // Saves again without touching a field, so the second request cannot be due to a changed URL or
  // token.
  ASSERT_TRUE(through_dialog([](SettingsDialog& dialog) { dialog.save_button()->click(); }));
  EXPECT_TRUE(wait_until([&] { return backend->count("/health") == checks + 2; }));
}

TEST_F(SettingsWindowTest, ANewThemeRedrawsTheOpenChatInItsColours) {
  open_window();
  open_stored_chat();
  const QList<MessageWidget*> before = message_cards();
  ASSERT_EQ(before.size(), 2);
  // The window has to start dark, otherwise a switch to light would prove nothing.
  ASSERT_EQ(before[0]->theme(), DARK);

  ASSERT_TRUE(through_dialog([](SettingsDialog& dialog) {
    dialog.theme_combo()->setCurrentIndex(dialog.theme_combo()->findData("light"));
    dialog.save_button()->click();
  }));

  EXPECT_EQ(test_seam(window).theme(), LIGHT);
  EXPECT_EQ(qApp->styleSheet(), stylesheet(LIGHT));
  const QList<MessageWidget*> after = message_cards();
  ASSERT_EQ(after.size(), 2);
  for (MessageWidget* card : after) {
    // The old cards may already be deleted, so the pointers in `before` are only compared here and
    // must not be dereferenced.
    EXPECT_FALSE(before.contains(card));
    EXPECT_EQ(card->theme(), LIGHT);
  }
  // The second card is the assistant's. Its Markdown source must come through the redraw
  // unchanged.
  EXPECT_EQ(after[1]->content(), "**Hi** there");
  EXPECT_EQ(store->setting(QStringLiteral("user:%1:theme").arg(user_id)), "light");
}

TEST_F(SettingsWindowTest, ABlankTokenSendsNoHeaderFromThenOn) {
  // The backend check's headers, in the order they came.
  std::mutex mutex;
  // One entry for each request. An empty optional means that the header was absent, which is not
  // the same as a header with an empty value.
  std::vector<std::optional<std::string>> tokens;
  RouteServer route;
  // The handler runs on a thread of the server, so it takes the lock before it appends. The mutex
  // and the list are declared before `route` and therefore outlive it.
  route.server.Get("/health", [&](const httplib::Request& request, httplib::Response& res) {
    const std::lock_guard lock(mutex);
    tokens.push_back(request.has_header("X-Pellora-Token")
                         ? std::optional(request.get_header_value("X-Pellora-Token"))
                         : std::nullopt);
    res.set_content(R"({"status": "ok", "openai_key_configured": false})", "application/json");
  });
  route.start();
  // Returns a copy made under the lock, so the test can look at the entries while the server is
  // still able to add more.
  const auto seen = [&] {
    const std::lock_guard lock(mutex);
    return tokens;
  };
  // A first-run default from the environment, then a token saved over it.
  qputenv("PELLORA_ACCESS_TOKEN", "from-environment");
  // Called after the variable is set so that the default token is taken from it. The last lines
  // unset the variable and call this again, so that later tests do not inherit the token.
  init_client_constants();
  store->set_setting("backend_url", route.url());
  store->set_setting("backend_token", "old-token");
  // Built only after the store holds the route's URL and the old token, so that the window's first
  // check goes to `route` and carries that token.
  window = std::make_unique<PelloraMainWindow>(store.get(), user_id);
  window->show();
  ASSERT_TRUE(wait_until([&] { return seen().size() == 1; }));
  EXPECT_EQ(seen()[0], std::optional<std::string>("old-token"));

  ASSERT_TRUE(through_dialog([](SettingsDialog& dialog) {
    // Three spaces are trimmed to an empty token, which must be stored as such and must remove the
    // header.
    dialog.token_edit()->setText("   ");
    dialog.save_button()->click();
  }));
  ASSERT_TRUE(wait_until([&] { return seen().size() == 2; }));
  EXPECT_EQ(seen()[1], std::nullopt);
  // With "<unset>" as the fallback, an empty result proves that an empty string was stored and
  // that the key is not merely missing.
  EXPECT_EQ(store->setting("backend_token", "<unset>"), "");
  EXPECT_FALSE(test_seam(window)._headers().contains("X-Pellora-Token"));

  // The saved empty token wins over the environment's default in a later window too.
  PelloraMainWindow later(store.get(), user_id);
  EXPECT_EQ(test_seam(later).settings().value("backend_token"), "");
  qunsetenv("PELLORA_ACCESS_TOKEN");
  init_client_constants();
}

TEST_F(SettingsWindowTest, LogOutIsRefusedWhileBusyAndNeedsAYes) {
  open_window();
  // Stored here so that the check after the "No" answer can tell whether the account is still
  // signed in.
  store->set_setting("current_user_id", QString::number(user_id));

  // Busy: refused before any question.
  test_seam(window)._set_busy(true);
  ASSERT_TRUE(through_dialog([](SettingsDialog& dialog) { dialog.logout_button()->click(); }));
  EXPECT_EQ(DialogSeam::last(DialogKind::Information).text,
            "Stop the current response before logging out.");
  EXPECT_EQ(DialogSeam::count(DialogKind::Question), 0);
  test_seam(window)._set_busy(false);

  // "No": still signed in, the dialog closed, nothing saved.
  DialogSeam::answer_question(false);
  // Starts true so that the check below fails unless the lambda has really seen the dialog closed.
  bool dialog_open_after = true;
  ASSERT_TRUE(through_dialog([&](SettingsDialog& dialog) {
    // An unsaved change made just before the log-out. The window's theme must still be dark
    // afterwards.
    dialog.theme_combo()->setCurrentIndex(1);
    dialog.logout_button()->click();
    // Has to be read inside the lambda, while the dialog still exists. The last check of this test
    // expects it to be gone from the window's children.
    dialog_open_after = dialog.isVisible();
  }));
  EXPECT_FALSE(dialog_open_after);
  const DialogRecord question = DialogSeam::last(DialogKind::Question);
  EXPECT_EQ(question.title, "Log out");
  EXPECT_EQ(question.text, "Log out of this local Pellora account?");
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(store->setting("current_user_id"), QString::number(user_id));
  EXPECT_EQ(test_seam(window).settings().value("theme"), "dark");
  EXPECT_TRUE(window->findChildren<SettingsDialog*>().isEmpty());
}

// Log-out inside the running event loop: the sign-in dialog comes up at once; cancelling it
// ends the application, signing in opens a window for the chosen account.
TEST_F(SettingsWindowTest, LogOutShowsTheSignInAtOnce) {
  const qint64 other =
      store->create_user("lin@example.com", "password123", "What city were you born in?", "Oslo");
  struct Case {
    const char* name;
    bool sign_in;
  };
  for (const Case c : {Case{"cancel", false}, Case{"sign in as another", true}}) {
    SCOPED_TRACE(c.name);
    open_window();
    // Set again in each round, because a log-out empties it.
    store->set_setting("current_user_id", QString::number(user_id));
    DialogSeam::answer_question(true);
    QStringList modal_order;
    // Answers whichever modal dialog is up: first the settings, then the sign-in.
    QTimer driver;
    driver.setInterval(10);
    QObject::connect(&driver, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* settings = qobject_cast<SettingsDialog*>(modal)) {
        modal_order << "settings";
        settings->logout_button()->click();
      } else if (auto* login = qobject_cast<LoginDialog*>(modal)) {
        modal_order << "sign-in";
        // By the time the sign-in dialog is up, the old window must be hidden and the stored
        // account cleared.
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(store->setting("current_user_id"), "");
        if (c.sign_in) {
          login->login_email->setText("lin@example.com");
          login->login_password->setText("password123");
          login->login_button->click();
          // A successful sign-in leaves the application running, so the test has to end the loop
          // itself. The 200 ms give the new window time to open, and 42 cannot be confused with
          // the 0 of a cancelled sign-in or the 99 of a hang.
          QTimer::singleShot(200, [] { QCoreApplication::exit(42); });
        } else {
          login->reject();
        }
      }
    });
    driver.start();
    // Clicked from a timer so that the log-out happens inside `exec()` below, as it does in the
    // running application.
    QTimer::singleShot(0, window.get(), [&] { test_seam(window).settings_button()->click(); });
    QTimer hang_guard;  // a hang shows as 99
    hang_guard.setSingleShot(true);
    QObject::connect(&hang_guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    hang_guard.start(10000);
    const int status = QApplication::exec();
    driver.stop();

    // Each dialog may turn up only once. A settings dialog still open at a later tick would add a
    // second entry.
    EXPECT_EQ(modal_order, QStringList({"settings", "sign-in"}));
    EXPECT_FALSE(window->isVisible());
    if (c.sign_in) {
      EXPECT_EQ(status, 42);
      // Exactly one window must have been opened, and it must belong to the account that signed in
      // rather than the one that logged out.
      const QList<QMainWindow*> opened = main_windows();
      ASSERT_EQ(opened.size(), 1);
      auto* next = qobject_cast<PelloraMainWindow*>(opened.front());
      ASSERT_NE(next, nullptr);
      EXPECT_EQ(test_seam(next).user_id(), other);
      EXPECT_TRUE(next->isVisible());
      EXPECT_EQ(store->setting("current_user_id"), QString::number(other));
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(main_windows().isEmpty());
    }
    // Clears the windows opened by the sign-in and then the fixture's own, so that the next round
    // starts without a main window.
    release_main_windows();
    window.reset();
    settle();
  }
}

}  // namespace
}  // namespace pellora::client::testing
