// The start-up choice in this process (remembered account or sign-in dialog), and the real
// `pellora` program (its test-hook build) run as a child: exit statuses passed through, closed
// standard streams, the embedded backend, and the failures that stop it before any window.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/app/server.h"
#include "backend/base/settings.h"
#include "client/core/database.h"
#include "client/ui/app/client_app.h"
#include "client/ui/dialogs/login_dialog.h"
#include "client/ui/widgets/dialog_seam.h"
#include "tests/support/ports.h"

extern char** environ;

namespace pellora::client {
namespace {

using namespace std::chrono_literals;

// The statics make one QApplication for the whole process, on the first call, and it is never
// deleted. The platform variable has to be set before the constructor, which is where Qt chooses
// its platform plugin.
QApplication& test_app() {
  static int argc = 1;
  static char name[] = "pellora-login-launch-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// A real backend on a free loopback port, served on its own thread.
class RunningBackend {
 public:
  RunningBackend() : server_(backend::Settings{}) {
    // Port 0 lets the system pick a free port. Binding here and not on the thread means port() and
    // url() are usable once the constructor returns, and a failed bind throws before a thread
    // exists.
    if (!server_.bind("127.0.0.1", 0)) throw std::runtime_error("cannot bind");
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~RunningBackend() {
    // serve() runs on the thread, so it is told to stop before the join. The join cannot be left
    // out, because destroying a std::thread that is still joinable ends the process.
    server_.stop();
    thread_.join();
  }
  int port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  backend::BackendServer server_;
  std::thread thread_;
};

// Both fixtures create their account with this pair and the sign-in tests type it into the dialog,
// so the two uses must stay equal.
const QString EMAIL = QStringLiteral("lin@example.com");
const QString PASSWORD = QStringLiteral("password123");

// --- The start-up choice in this process ---------------------------------------------------

class LaunchApplicationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_app();
    backend_ = new RunningBackend();
    // The backend's port is known only now, so the address goes to the client code through the
    // environment, before a test calls launch_application.
    qputenv("PELLORA_BACKEND_URL", QByteArray::fromStdString(backend_->url()));
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // Each test gets its own database file, and a fresh UUID in the second argument, so nothing
    // remembered by one test reaches the next.
    store_ = std::make_unique<Database>(
        dir_.filePath(QStringLiteral("pellora.db")),
        QStringLiteral("pellora-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    account_ = store_->create_user(EMAIL, PASSWORD, QStringLiteral("What city were you born in?"),
                                   QStringLiteral("Oslo"));
  }
  // TearDown runs before the fixture's members are destroyed, so the windows are released while
  // the store they were launched with still exists. It also lets the tests count main_windows()
  // from zero.
  void TearDown() override { release_main_windows(); }

  // Runs launch_application; when a sign-in dialog opens, `drive` gets it (it must close it).
  // Returns the result and whether a dialog was seen.
  std::pair<LaunchResult, bool> launch(const std::function<void(LoginDialog&)>& drive) {
    bool dialog_seen = false;
    // launch_application blocks while the dialog is open, so the driver is queued first and runs
    // inside the dialog's own event loop. If `drive` left the dialog open, the call below would
    // not return.
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<LoginDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      dialog_seen = true;
      drive(*dialog);
    });
    const LaunchResult result = launch_application(store_.get());
    // Without a dialog the timer may still be pending here. It captures locals of this function by
    // reference, so it must fire before they go out of scope; it then finds no LoginDialog and
    // dialog_seen stays false.
    QCoreApplication::processEvents();  // the driver runs even when no dialog opened
    return {result, dialog_seen};
  }

  inline static RunningBackend* backend_ = nullptr;
  // Declared before store_, so it is destroyed after it: the database is closed before its folder
  // is removed.
  QTemporaryDir dir_;
  std::unique_ptr<Database> store_;
  qint64 account_ = 0;
};

TEST_F(LaunchApplicationTest, RememberedAccountOpensItsWindowWithoutADialog) {
  store_->set_setting(QStringLiteral("current_user_id"), QString::number(account_));
  // No dialog is expected, but one that did open is rejected, so the test fails on its
  // expectations and does not hang.
  const auto [result, dialog_seen] = launch([](LoginDialog& d) { d.reject(); });
  EXPECT_EQ(result, LaunchResult::WindowOpened);
  EXPECT_FALSE(dialog_seen);
  ASSERT_EQ(main_windows().size(), 1);
  EXPECT_TRUE(main_windows().front()->isVisible());
}

TEST_F(LaunchApplicationTest, UnusableRememberedValuesShowTheDialog) {
  // In order: empty, zero, not a number, trailing letter, leading space, negative, an id no
  // account here has, and twenty digits, which overflow a qint64 (at most about 9.2e18). All of
  // them run against the same store, so a rejected dialog must leave no window behind for the next
  // value.
  for (const QString& value : {QString(), QStringLiteral("0"), QStringLiteral("abc"),
                               QStringLiteral("12a"), QStringLiteral(" 1"), QStringLiteral("-1"),
                               QStringLiteral("99999"), QStringLiteral("99999999999999999999")}) {
    SCOPED_TRACE(value.toStdString());
    store_->set_setting(QStringLiteral("current_user_id"), value);
    const auto [result, dialog_seen] = launch([](LoginDialog& d) { d.reject(); });
    EXPECT_TRUE(dialog_seen);
    EXPECT_EQ(result, LaunchResult::Cancelled);
    EXPECT_TRUE(main_windows().isEmpty());
  }
}

TEST_F(LaunchApplicationTest, SigningInOpensTheWindowAndRemembersTheAccount) {
  const auto [result, dialog_seen] = launch([](LoginDialog& d) {
    d.login_email->setText(EMAIL);
    d.login_password->setText(PASSWORD);
    d.login_button->click();
  });
  EXPECT_TRUE(dialog_seen);
  EXPECT_EQ(result, LaunchResult::WindowOpened);
  ASSERT_EQ(main_windows().size(), 1);
  EXPECT_TRUE(main_windows().front()->isVisible());
  // Nothing in this test writes the setting, so the value can only come from the sign-in itself.
  EXPECT_EQ(store_->setting(QStringLiteral("current_user_id")), QString::number(account_));
}

TEST_F(LaunchApplicationTest, LogOutThenCancelEndsTheRunningLoopWithZero) {
  store_->set_setting(QStringLiteral("current_user_id"), QString::number(account_));
  ASSERT_EQ(launch_application(store_.get()), LaunchResult::WindowOpened);
  QMainWindow* first = main_windows().front();

  std::optional<LaunchResult> relaunch;
  QTimer::singleShot(0, [&] {
    // What log-out does: forget the account, close the window, run the start-up choice.
    store_->set_setting(QStringLiteral("current_user_id"), QString());
    first->close();
    // Queued before launch_application because that call blocks in the dialog; this timer fires in
    // the dialog's nested loop and closes it.
    QTimer::singleShot(0, [] {
      if (auto* dialog = qobject_cast<LoginDialog*>(QApplication::activeModalWidget())) {
        dialog->reject();
      }
    });
    relaunch = launch_application(store_.get());
  });
  QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });  // a hang shows as 99
  const int status = QApplication::exec();
  EXPECT_EQ(relaunch, LaunchResult::Cancelled);
  // The test itself asks only for exit code 99, so 0 shows that the loop was ended by the
  // application once the dialog was cancelled.
  EXPECT_EQ(status, 0);
}

TEST_F(LaunchApplicationTest, LogOutThenSignInKeepsTheApplicationRunning) {
  store_->set_setting(QStringLiteral("current_user_id"), QString::number(account_));
  ASSERT_EQ(launch_application(store_.get()), LaunchResult::WindowOpened);
  QMainWindow* first = main_windows().front();

  std::optional<LaunchResult> relaunch;
  bool still_running_after = false;
  QTimer::singleShot(0, [&] {
    store_->set_setting(QStringLiteral("current_user_id"), QString());
    first->close();
    QTimer::singleShot(0, [] {
      if (auto* dialog = qobject_cast<LoginDialog*>(QApplication::activeModalWidget())) {
        dialog->login_email->setText(EMAIL);
        dialog->login_password->setText(PASSWORD);
        dialog->login_button->click();
      }
    });
    relaunch = launch_application(store_.get());
    // Give a stray quit (from the closed last window) the chance to arrive first.
    QTimer::singleShot(200, [&] {
      still_running_after = true;
      // 42 is told apart from both other endings: an ordinary quit gives 0 and the hang guard
      // gives 99. Only a loop that outlived the closed first window by 200 ms returns it.
      QCoreApplication::exit(42);
    });
  });
  QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
  const int status = QApplication::exec();
  EXPECT_EQ(relaunch, LaunchResult::WindowOpened);
  EXPECT_TRUE(still_running_after);
  EXPECT_EQ(status, 42);
  // A closed window stays in the list, in opening order, so index 0 is the logged-out window and
  // index 1 the one opened by signing in.
  ASSERT_EQ(main_windows().size(), 2);
  EXPECT_FALSE(main_windows()[0]->isVisible()) << "a window closed by log-out is not shown again";
  EXPECT_TRUE(main_windows()[1]->isVisible());
}

// --- The real program as a child process ---------------------------------------------------

struct ChildResult {
  // It also stays -1 when the pipe or the spawn fails and after a kill at the time limit, so it
  // matches none of the codes the tests expect.
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string error_output;
};

// Runs the test-hook build of `pellora` with `extra_env` added; `close_out` / `close_err` start
// it with standard output / error closed. Kills it after `limit`.
ChildResult run_pellora(const std::vector<std::string>& extra_env, bool close_out, bool close_err,
                        std::chrono::seconds limit = 60s) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const std::string& e : extra_env) env_text.push_back(e);
  std::vector<char*> envp;
  // The pointers lead into the strings of env_text, so they are taken only after the last
  // push_back; a growing vector moves its strings and would leave them dangling.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // -1 marks an end that was never opened, which the checks before each close and before starting
  // the reader rely on.
  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps the pipe's own descriptors out of the program. The copy that adddup2 makes
  // on standard error does not carry the flag, so that one survives the exec.
  if (!close_err && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (close_out) posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  if (close_err) {
    posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  }
  std::string program = PELLORA_TEST_HOOKS_BINARY;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ChildResult result;
  // The parent's write end must go, or the reader would never see end of file and the join below
  // would hang.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (spawned != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return result;
  }
  std::thread reader;
  if (pipe_fds[0] >= 0) {
    // The pipe is drained while the child runs. Its buffer is limited, so a child with much to say
    // would otherwise block on writing and run into the time limit.
    reader = std::thread([&result, fd = pipe_fds[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) result.error_output.append(buffer, n);
      ::close(fd);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int wait_status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, so this polls every 10 ms and
  // reaps the child when it ends. After a kill the blocking waitpid does the reaping, and
  // WIFEXITED is then false.
  while (::waitpid(pid, &wait_status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wait_status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Joined before returning, so error_output is complete and no longer being written when the
  // caller reads it.
  if (reader.joinable()) reader.join();
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  return result;
}

// A data folder with one account that is remembered as signed in.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // A local, so the database is closed again when SetUp returns, before the child opens the same
    // file.
    Database store(dir_.filePath(QStringLiteral("pellora.db")));
    const qint64 id = store.create_user(
        EMAIL, PASSWORD, QStringLiteral("What city were you born in?"), QStringLiteral("Oslo"));
    store.set_setting(QStringLiteral("current_user_id"), QString::number(id));
  }
  // The same port goes into the backend port and the backend address, so both name one server.
  // none.env is never created in the folder, so the child is pointed at a settings file that does
  // not exist.
  std::vector<std::string> env_for(int port, int exit_code) const {
    return {"PELLORA_DATA_DIR=" + dir_.path().toStdString(),
            "PELLORA_TEST_BACKEND_PORT=" + std::to_string(port),
            "PELLORA_BACKEND_URL=http://127.0.0.1:" + std::to_string(port),
            "PELLORA_TEST_EXIT_AFTER_SHOW=" + std::to_string(exit_code),
            "PELLORA_ENV_FILE=" + dir_.filePath(QStringLiteral("none.env")).toStdString(),
            "QT_QPA_PLATFORM=offscreen"};
  }
  QTemporaryDir dir_;
};

using pellora::test_support::free_port;

TEST_F(ProgramTest, ExitStatusIsTheClientsWithOrWithoutStandardStreams) {
  // A backend already answers on the port handed to the child, so these cases do not depend on the
  // embedded one starting.
  RunningBackend outside;
  struct Case {
    int code;
    bool close_out;
    bool close_err;
  };
  // Both codes run with all streams open and with both closed, then 3 runs with just one closed. 3
  // differs from plain success and from the 1 of a failed start, so it must have been passed
  // through.
  for (const Case& c : {Case{0, false, false}, Case{3, false, false}, Case{3, true, true},
                        Case{0, true, true}, Case{3, true, false}, Case{3, false, true}}) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " stdout closed " << c.close_out
                                    << " stderr closed " << c.close_err);
    const ChildResult child =
        run_pellora(env_for(outside.port(), c.code), c.close_out, c.close_err);
    EXPECT_EQ(child.status, c.code) << child.error_output;
  }
}

TEST_F(ProgramTest, StartsTheEmbeddedBackendWhenNoneAnswers) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "streams closed" : "streams open");
    // A new port for each round, with nothing started on it by the test, unlike the case above
    // with its outside backend.
    const int port = free_port();
    const ChildResult child = run_pellora(env_for(port, 3), closed, closed);
    EXPECT_EQ(child.status, 3) << child.error_output;
    // The embedded server went with the program.
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1s);
    // The result is false only when no response came at all; even an error status would make it
    // true. So this checks that nothing serves the port any more.
    EXPECT_FALSE(client.Get("/health"));
  }
}

TEST_F(ProgramTest, PortHeldByAnotherProgramStopsBeforeAnyWindow) {
  httplib::Server other;
  // This replaces httplib's default socket options, which can include SO_REUSEPORT. With that set
  // on both sides, a second server could bind the same port and it would not count as held.
  other.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The server answers the health path, but with 404, so the port is taken by something that does
  // not pass for a backend.
  other.Get("/health", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
  const int port = other.bind_to_any_port("127.0.0.1");
  std::thread serving([&other] { other.listen_after_bind(); });
  const ChildResult child = run_pellora(env_for(port, 0), false, false);
  other.stop();
  serving.join();
  EXPECT_EQ(child.status, 1);
  EXPECT_NE(child.error_output.find("The Pellora backend stopped before becoming ready."),
            std::string::npos)
      << child.error_output;
}

TEST_F(ProgramTest, UnreadableBackendSettingStopsBeforeAnyProbe) {
  // A working backend is up on the port, so the failed start can only come from the setting added
  // below, and the message has to quote its value.
  RunningBackend outside;
  std::vector<std::string> env = env_for(outside.port(), 0);
  env.push_back("PELLORA_MAX_QUESTIONS=lots");
  const ChildResult child = run_pellora(env, false, false);
  EXPECT_EQ(child.status, 1);
  EXPECT_NE(child.error_output.find("lots"), std::string::npos) << child.error_output;
}

}  // namespace
}  // namespace pellora::client
