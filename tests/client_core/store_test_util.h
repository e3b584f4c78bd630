#pragma once
// Shared by the store's test programs: a QCoreApplication for QtKeychain's D-Bus jobs, a
// Database in a fresh temp folder, and a second raw connection to inspect or age the file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QUuid>
#include <memory>
#include <ostream>

#include "client/core/database.h"

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace pellora::client::testing {

// One application object for the whole test program, made before the first test runs.
inline QCoreApplication& test_app() {
  static int argc = 1;
  static char name[] = "pellora-store-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  return app ? *app : *QCoreApplication::instance();
}

// A credential-store service name no other test (or real Pellora) uses.
inline QString unique_service() {
  return QStringLiteral("PelloraTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Runs SQL on the file through its own connection, so tests see what is really stored.
class RawDb {
 public:
  explicit RawDb(const QString& path) {
    if (sqlite3_open(path.toUtf8().constData(), &_db) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path.toStdString();
    }
    sqlite3_busy_timeout(_db, 5000);
  }
  ~RawDb() { sqlite3_close(_db); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
      sqlite3_free(error);
    }
  }
  // The first column of every row, as text ("NULL" for null).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(_db);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      out.emplace_back(text ? text : "NULL");
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::string scalar(const std::string& sql) {
    auto rows = column(sql);
    return rows.empty() ? std::string("<none>") : rows.front();
  }

 private:
  sqlite3* _db = nullptr;
};

// The users, chats and messages tables exactly as a 1.3 store wrote them (before answer notices,
// kept work and a chat's own instructions), for the tests that open such a file.
inline void create_tables_of_1_3(RawDb& old) {
  old.exec(
      "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL UNIQUE, "
      "password_hash TEXT NOT NULL, password_salt TEXT NOT NULL, security_question TEXT NOT "
      "NULL, security_answer_hash TEXT NOT NULL, security_answer_salt TEXT NOT NULL, credits "
      "REAL NOT NULL DEFAULT 1000.0, created_at TEXT NOT NULL)");
  old.exec(
      "CREATE TABLE chats (id TEXT PRIMARY KEY, user_id INTEGER NOT NULL, title TEXT NOT "
      "NULL, pinned INTEGER NOT NULL DEFAULT 0, model TEXT NOT NULL, web_search INTEGER NOT "
      "NULL DEFAULT 1, response_length TEXT NOT NULL DEFAULT 'balanced', created_at TEXT NOT "
      "NULL, updated_at TEXT NOT NULL, FOREIGN KEY(user_id) REFERENCES users(id) ON DELETE "
      "CASCADE)");
  old.exec(
      "CREATE TABLE messages (id TEXT PRIMARY KEY, chat_id TEXT NOT NULL, role TEXT NOT NULL, "
      "content TEXT NOT NULL, variants_json TEXT NOT NULL DEFAULT '[]', active_variant INTEGER "
      "NOT NULL DEFAULT 0, model TEXT NOT NULL DEFAULT '', sources_json TEXT NOT NULL DEFAULT "
      "'[]', sequence INTEGER NOT NULL, created_at TEXT NOT NULL, FOREIGN KEY(chat_id) "
      "REFERENCES chats(id) ON DELETE CASCADE)");
}

// A store on a new file in its own temp folder, with a private credential-store service.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    test_app();
    ASSERT_TRUE(dir.isValid());
    path = dir.filePath(QStringLiteral("pellora.db"));
    db = std::make_unique<Database>(path, unique_service());
  }
  RawDb raw() { return RawDb(path); }

  QTemporaryDir dir;
  QString path;
  std::unique_ptr<Database> db;
};

inline std::string s(const QString& text) {
  return text.toStdString();
}

}  // namespace pellora::client::testing
