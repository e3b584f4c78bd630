#pragma once
// Shared by the main window's test programs: one QApplication, a real store in a fresh temp
// folder with one account, and a real backend on an ephemeral loopback port in this process.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHBoxLayout>
#include <QLayoutItem>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUuid>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/app/server.h"
#include "client/core/database.h"
#include "client/core/request_workers.h"
#include "client/ui/cards/message_widget.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/window/main_window.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/support/served_backend.h"

namespace pellora::client::testing {

inline QApplication& test_app() {
  static int argc = 1;
  static char name[] = "pellora-main-window-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs the event loop until `done` holds or the deadline passes; true when it held.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
  QDeadlineTimer deadline(timeout_ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Types `text` into the window's search field and waits for its message search to be listed.
inline bool search_and_wait(PelloraMainWindow& window, const QString& text) {
  test_seam(window).search_box()->setText(text);
  const bool done = wait_until([&] { return !test_seam(window).chat_search()->pending(); });
  QCoreApplication::processEvents();
  return done;
}

// Lets queued work (deferred deletions, zero-time timers) run.
inline void settle(int turns = 5) {
  for (int i = 0; i < turns; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// A store in `dir` holding one account, whose id goes to `user_id`. Its credential service is
// its own, so test programs running in parallel never share a keyring entry.
inline std::unique_ptr<Database> make_test_store(const QTemporaryDir& dir, qint64& user_id) {
  auto store = std::make_unique<Database>(
      dir.filePath("pellora.db"),
      QStringLiteral("PelloraTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
  // The row create_user would write for password "correct horse" and answer "London", with
  // its two 600,000-round hashes worked out once (checked by an independent PBKDF2): hashing
  // them anew would cost most of a second in every test.
  static const char* const INSERT_ACCOUNT =
      "INSERT INTO users(email, password_hash, password_salt, security_question, "
      "security_answer_hash, security_answer_salt, credits, created_at) VALUES("
      "'ada@example.com', "
      "'pbkdf2_sha256$600000$5e11a5a1c0ffee0ddba11f00d5eed001$"
      "84af76b83459c5a070969f0cd381143a98749ba9842fce9ef336bbf4a42b96b6', "
      "'5e11a5a1c0ffee0ddba11f00d5eed001', 'What city were you born in?', "
      "'pbkdf2_sha256$600000$0ddba11f00d5eed0015e11a5a1c0ffee$"
      "8e18d055329109fd47ba3e2e3b71c12144efdbeb5bcc59ce9c55e20594493d1e', "
      "'0ddba11f00d5eed0015e11a5a1c0ffee', 1000.0, '2026-01-01T00:00:00+00:00')";
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(dir.filePath("pellora.db").toUtf8().constData(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, INSERT_ACCOUNT, nullptr, nullptr, nullptr), SQLITE_OK);
  user_id = sqlite3_last_insert_rowid(db);
  sqlite3_close(db);
  EXPECT_TRUE(store->user(user_id).has_value());
  return store;
}

// Shows a window for the account and waits until its start-up model fetch (`models_fetched`)
// and every backend-check worker have ended.
inline std::unique_ptr<PelloraMainWindow> open_ready_window(
    Database* store, qint64 user_id, const std::function<bool()>& models_fetched) {
  auto window = std::make_unique<PelloraMainWindow>(store, user_id);
  window->show();
  settle();
  PelloraMainWindow* shown = window.get();
  EXPECT_TRUE(wait_until(
      [&] { return models_fetched() && shown->findChildren<JsonRequestThread*>().isEmpty(); }));
  settle();
  return window;
}

// Runs SQL on the store's file through a connection of its own (to make the store refuse).
inline void exec_sql(const QString& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// The message cards in a window's conversation, top to bottom.
inline QList<MessageWidget*> message_cards(const PelloraMainWindow& window) {
  QList<MessageWidget*> out;
  for (int i = 0; i < test_seam(window).messages_layout()->count(); ++i) {
    if (auto* card = qobject_cast<MessageWidget*>(
            test_seam(window).messages_layout()->itemAt(i)->widget())) {
      out.append(card);
    }
  }
  return out;
}

// A backend on 127.0.0.1 with a port of the system's choice, serving on its own thread; it
// records the path of every request it answered.
class TestBackend : public test_support::ServedBackend {
 public:
  explicit TestBackend(bool key_configured) : ServedBackend(settings_for(key_configured)) {}
  QString url() const { return QString::fromStdString(base_url()); }

 private:
  static backend::Settings settings_for(bool key_configured) {
    backend::Settings settings;
    if (key_configured) settings.openai_api_key = "sk-test-not-a-real-key";
    settings.openai_base_url = "http://127.0.0.1:9";  // never reached by these tests
    return settings;
  }
};

// A bare HTTP server on an ephemeral loopback port with routes of the test's own, for answers
// the real backend never gives. Records the paths it answered.
class RouteServer {
 public:
  RouteServer() {
    server.set_logger([this](const httplib::Request& request, const httplib::Response&) {
      const std::lock_guard lock(_mutex);
      _paths.push_back(request.path);
    });
  }
  ~RouteServer() {
    server.stop();
    if (_thread.joinable()) _thread.join();
  }
  void start() {
    _port = server.bind_to_any_port("127.0.0.1");
    if (_port <= 0) throw std::runtime_error("route server could not bind");
    _thread = std::thread([this] { server.listen_after_bind(); });
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_port); }
  bool answered(const std::string& path) const {
    const std::lock_guard lock(_mutex);
    return std::find(_paths.begin(), _paths.end(), path) != _paths.end();
  }
  httplib::Server server;

 private:
  int _port = 0;
  std::thread _thread;
  mutable std::mutex _mutex;
  std::vector<std::string> _paths;
};

// A store with one account whose backend address is a real local backend.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_app();
    DialogSeam::intercept();
    ASSERT_TRUE(dir.isValid());
    store = make_test_store(dir, user_id);
    backend = std::make_unique<TestBackend>(backend_has_key());
    store->set_setting("backend_url", backend->url() + "//");
  }

  void TearDown() override {
    window.reset();
    settle();
    backend.reset();
    store.reset();
    DialogSeam::release();
  }

  virtual bool backend_has_key() const { return false; }

  PelloraMainWindow& open_window() {
    window = std::make_unique<PelloraMainWindow>(store.get(), user_id);
    window->show();
    settle();
    return *window;
  }

  // Waits until the window's backend check (and model fetch) workers have all ended.
  bool wait_for_backend_checks() {
    return wait_until([&] {
      return backend->answered("/health") && window->findChildren<JsonRequestThread*>().isEmpty();
    });
  }

  QString make_chat(const QString& title, bool pinned = false) {
    const QString id = store->create_chat(user_id, "gpt-5.4-mini", true);
    store->update_chat(id, {{"title", title}, {"pinned", pinned}});
    return id;
  }

  // The message cards in the conversation, top to bottom.
  QList<MessageWidget*> cards() const { return message_cards(*window); }

  // The chat ids of the sidebar rows, top to bottom.
  QStringList row_ids() const {
    QStringList ids;
    for (int i = 0; i < test_seam(window).chat_list()->count(); ++i) {
      ids << test_seam(window).chat_list()->chat_id_at(i);
    }
    return ids;
  }

  bool search_for(const QString& text) { return search_and_wait(*window, text); }

  // The chips above the composer, left to right.
  QList<QPushButton*> chips() const {
    QList<QPushButton*> out;
    for (int i = 0; i < test_seam(window).attachment_row()->count(); ++i) {
      if (auto* chip =
              qobject_cast<QPushButton*>(test_seam(window).attachment_row()->itemAt(i)->widget())) {
        out.append(chip);
      }
    }
    return out;
  }

  QTemporaryDir dir;
  std::unique_ptr<Database> store;
  qint64 user_id = 0;
  std::unique_ptr<TestBackend> backend;
  std::unique_ptr<PelloraMainWindow> window;
};

}  // namespace pellora::client::testing
