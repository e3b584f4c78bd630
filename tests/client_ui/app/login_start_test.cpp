// The client's main in this process, as the launcher calls it: each run builds and destroys
// its own QApplication. A routine run at the application's construction drives what appears.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <optional>
#include <thread>

#include "backend/app/server.h"
#include "backend/base/settings.h"
#include "client/core/client_constants.h"
#include "client/core/database.h"
#include "client/ui/app/client_app.h"
#include "client/ui/dialogs/login_dialog.h"
#include "client/ui/style/theme.h"
#include "client/ui/widgets/dialog_seam.h"

namespace pellora::client {
namespace {

// What the next application sees at its first event-loop turn.
struct Observed {
  // Stays false when the active modal widget is of another type as well as when there is none,
  // because the cast gives null in both cases.
  bool dialog_seen = false;
  int main_windows = 0;
  // This and the font are copied during the run because the application they are read from is gone
  // by the time the test checks them.
  QString style_sheet;
  QFont font;
  QString application_name;
  QString organisation_name;
};

// Holds one run's action: run_client() fills it and the timer callback empties it. It stays filled
// if the run ends before its event loop turns.
std::function<void(Observed&, LoginDialog*)> next_driver;
// Global because a Qt pre-routine takes no arguments. SetUp() resets it once per test, so a second
// run in the same test overwrites the first run's values.
Observed observed;

// Runs in the QApplication constructor; schedules the look at the first turn of its loop.
void on_application_created() {
  // The registration outlasts a single application, so one built with no driver waiting must pass
  // through here without scheduling anything.
  if (!next_driver) return;
  // Inside the constructor there is no style sheet or dialog to look at yet. The zero timer waits
  // for the first loop to turn, which may be the sign-in dialog's own modal loop.
  QTimer::singleShot(0, [] {
    auto* dialog = qobject_cast<LoginDialog*>(QApplication::activeModalWidget());
    observed.dialog_seen = dialog != nullptr;
    observed.main_windows = static_cast<int>(main_windows().size());
    observed.style_sheet = qApp->styleSheet();
    observed.font = QApplication::font();
    observed.application_name = QCoreApplication::applicationName();
    observed.organisation_name = QCoreApplication::organizationName();
    auto driver = std::move(next_driver);
    // A moved-from std::function has no guaranteed state, so it is cleared explicitly to keep the
    // emptiness test in on_application_created() reliable.
    next_driver = nullptr;
    driver(observed, dialog);
  });
}

class ClientMainTest : public ::testing::Test {
 protected:
  // Registered once per suite: with two registrations one run would schedule two looks, and the
  // second would call a driver already emptied by the first.
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qAddPreRoutine(on_application_created);
  }
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    server_ = std::make_unique<backend::BackendServer>(backend::Settings{});
    ASSERT_TRUE(server_->bind("127.0.0.1", 0));
    // serve() needs its own thread because client_main() occupies the test's thread until the
    // client ends.
    serving_ = std::thread([this] { server_->serve(); });
    qputenv("PELLORA_DATA_DIR", dir_.path().toUtf8());
    qputenv("PELLORA_BACKEND_URL",
            QByteArray("http://127.0.0.1:") + QByteArray::number(server_->port()));
    // Must follow the two environment variables above, since it reads the backend URL and data
    // folder from them.
    init_client_constants();
    observed = Observed{};
  }
  void TearDown() override {
    // stop() comes first because join() waits for serve() to return.
    server_->stop();
    serving_.join();
  }

  // Returns client_main()'s exit status. With a number in exit_after_show the run ends once the
  // window is shown and that number is the status; nullopt leaves this off.
  int run_client(std::function<void(Observed&, LoginDialog*)> driver,
                 std::optional<int> exit_after_show) {
    next_driver = std::move(driver);
    static char name[] = "pellora";
    char* argv[] = {name, nullptr};
    ClientRunOptions options;
    options.exit_after_window_shown = exit_after_show;
    return client_main(1, argv, options);
  }

  QTemporaryDir dir_;
  std::unique_ptr<backend::BackendServer> server_;
  std::thread serving_;
};

TEST_F(ClientMainTest, CancellingTheFirstSignInEndsWithZero) {
  const int status = run_client(
      [](Observed&, LoginDialog* dialog) {
        if (dialog) dialog->reject();
      },
      std::nullopt);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(observed.dialog_seen);
  // Counted while the dialog was still open, so it shows that no main window was waiting behind
  // it.
  EXPECT_EQ(observed.main_windows, 0);
  EXPECT_EQ(QCoreApplication::instance(), nullptr) << "no application is left behind";
}

TEST_F(ClientMainTest, FirstStartIsDarkAndCreatingAnAccountOpensTheWindowThenItIsRemembered) {
  int status = run_client(
      [](Observed&, LoginDialog* dialog) {
        if (!dialog) return;
        dialog->show_create_button->click();
        dialog->create_email->setText(QStringLiteral("new@example.com"));
        dialog->create_password->setText(QStringLiteral("password123"));
        dialog->create_confirm->setText(QStringLiteral("password123"));
        dialog->create_answer->setText(QStringLiteral("Rex"));
        dialog->create_button->click();
      },
      5);
  // Cancelling gives 0, so 5 can only be the status passed in, which proves that the main window
  // was reached.
  EXPECT_EQ(status, 5);
  EXPECT_TRUE(observed.dialog_seen);
  EXPECT_EQ(observed.style_sheet, stylesheet(DARK));
  EXPECT_EQ(observed.font.family(), "Segoe UI");
  EXPECT_EQ(observed.font.pointSize(), 10);
  EXPECT_EQ(observed.application_name, "Pellora");
  EXPECT_EQ(observed.organisation_name, "Pellora");

  // The next start opens the account's window directly.
  status = run_client(
      [](Observed&, LoginDialog* dialog) {
        // No dialog is expected here. If one does appear, rejecting it ends the run instead of
        // waiting for input, and the checks below then fail.
        if (dialog) dialog->reject();
      },
      0);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(observed.dialog_seen);
  EXPECT_EQ(observed.main_windows, 1);

  Database store(DB_PATH());
  const auto account =
      store.authenticate(QStringLiteral("new@example.com"), QStringLiteral("password123"));
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(store.setting(QStringLiteral("current_user_id")), QString::number(account->id));
}

TEST_F(ClientMainTest, StoreThatCannotBeOpenedStopsBeforeAnyWindow) {
  // The database path is a folder, so the store cannot open it.
  ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("pellora.db")));
  DialogSeam::intercept();
  bool driver_ran = false;
  const int status = run_client([&](Observed&, LoginDialog*) { driver_ran = true; }, 0);
  // The loop never ran, so the driver is still stored with a reference to the local driver_ran.
  // Clearing it stops a later application from calling it after this test has returned.
  next_driver = nullptr;
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(driver_ran) << "no event loop and no window ran";
  ASSERT_EQ(DialogSeam::shown().size(), 1);
  EXPECT_EQ(DialogSeam::last().kind, DialogKind::Warning);
  EXPECT_EQ(DialogSeam::last().title, "Pellora");
  EXPECT_TRUE(DialogSeam::last().text.contains(QStringLiteral("could not be opened")))
      << DialogSeam::last().text.toStdString();
  DialogSeam::release();
}

}  // namespace
}  // namespace pellora::client
