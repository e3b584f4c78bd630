// The sign-in dialog while a password is hashed: its event loop keeps turning, every button
// waits and a close is refused until the result is in; the result is then the same as before.
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include "client/ui/dialogs/login_dialog.h"
#include "tests/client_ui/window/main_window_fixture.h"

namespace pellora::client::testing {
namespace {

class LoginHashingTest : public ::testing::Test {
 protected:
  // Starts intercepting dialogs before any test builds one, so that messages can be read back
  // through `DialogSeam::last()`. The folder is checked first because the store is created inside
  // it.
  void SetUp() override {
    test_app();
    DialogSeam::intercept();
    ASSERT_TRUE(dir.isValid());
    store = make_test_store(dir, user_id);
  }
  void TearDown() override {
    // Destroys the store while `dir` still exists, since QTemporaryDir removes its folder when it
    // is destroyed.
    store.reset();
    DialogSeam::release();
  }

  // What a timer saw while `act` ran: how often it fired and whether every button was disabled
  // each time. It also tries to close the dialog once.
  struct Seen {
    int ticks = 0;
    // Both flags start true and can only be turned false, so they prove nothing if the timer never
    // fired. The tests therefore check `ticks` as well.
    bool buttons_waited = true;
    bool always_waiting = true;
  };
  // The timer lives on the thread that runs `act`, so it can fire only if `act` itself turns the
  // event loop. A hash that blocked this thread would leave `ticks` at 0.
  Seen while_running(LoginDialog& dialog, const std::function<void()>& act) {
    Seen seen;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      ++seen.ticks;
      seen.always_waiting = seen.always_waiting && dialog.waiting();
      for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
        if (button->isEnabled()) seen.buttons_waited = false;
      }
      // The counter has already been raised, so 1 means the first tick. If this close were
      // accepted, the dialog would be hidden when the test looks at it afterwards.
      if (seen.ticks == 1) dialog.reject();
    });
    timer.start();
    act();
    timer.stop();
    return seen;
  }

  QTemporaryDir dir;
  std::unique_ptr<Database> store;
  qint64 user_id = 0;
};

TEST_F(LoginHashingTest, SignInHashesOffTheGuiThreadWhileButtonsWait) {
  struct Case {
    const char* password;
    bool signs_in;
  };
  // Each password gets a new dialog and a cleared record, so the second round owes nothing to the
  // first.
  for (const Case& c : {Case{"wrong horse", false}, Case{"correct horse", true}}) {
    SCOPED_TRACE(c.password);
    DialogSeam::clear();
    LoginDialog dialog(store.get());
    QSignalSpy logged_in(&dialog, &LoginDialog::logged_in);
    dialog.show();
    dialog.login_email->setText("ada@example.com");
    dialog.login_password->setText(c.password);
    // The outcome is read straight after this call without waiting, so the click must not return
    // before the sign-in has been decided.
    const Seen seen = while_running(dialog, [&] { dialog.login_button->click(); });

    EXPECT_GT(seen.ticks, 0) << "the event loop turned while the password was hashed";
    EXPECT_TRUE(seen.buttons_waited);
    EXPECT_TRUE(seen.always_waiting);
    EXPECT_FALSE(dialog.waiting());
    EXPECT_EQ(logged_in.count(), c.signs_in ? 1 : 0);
    // Rejected is also the result of a dialog that was never closed, so the visibility check below
    // is what tells the two apart.
    EXPECT_EQ(dialog.result(), c.signs_in ? QDialog::Accepted : QDialog::Rejected);
    EXPECT_EQ(dialog.isVisible(), !c.signs_in) << "the close during the hash was refused";
    if (!c.signs_in) {
      EXPECT_EQ(DialogSeam::last().text, "Incorrect email or password.");
      for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
        EXPECT_TRUE(button->isEnabled()) << button->text().toStdString();
      }
    }
  }
}

TEST_F(LoginHashingTest, CreateAndResetHashOffTheGuiThread) {
  LoginDialog dialog(store.get());
  dialog.show();
  dialog.reset_email->setText("ada@example.com");
  // The answer is typed with spaces around it, and the reset must still go through.
  dialog.reset_answer->setText(" london ");
  dialog.reset_new_password->setText("a newer password");
  Seen seen = while_running(dialog, [&] { dialog.reset_button->click(); });
  EXPECT_GT(seen.ticks, 0);
  EXPECT_TRUE(seen.buttons_waited);
  EXPECT_EQ(DialogSeam::last().text, "Your local password was reset.");
  EXPECT_TRUE(store->authenticate("ada@example.com", "a newer password"));

  // Connected only after the reset, so the single signal expected below belongs to creating the
  // account.
  QSignalSpy logged_in(&dialog, &LoginDialog::logged_in);
  dialog.create_email->setText("grace@example.com");
  dialog.create_password->setText("hopper1906");
  dialog.create_confirm->setText("hopper1906");
  dialog.create_answer->setText("Moby Dick");
  seen = while_running(dialog, [&] { dialog.create_button->click(); });
  EXPECT_GT(seen.ticks, 0);
  EXPECT_TRUE(seen.buttons_waited);
  ASSERT_EQ(logged_in.count(), 1);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(store->authenticate("grace@example.com", "hopper1906"));
}

}  // namespace
}  // namespace pellora::client::testing
