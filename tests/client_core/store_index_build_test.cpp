// The message index of a large file from before it existed, built in the background: the file
// opens at once and is marked for the build; batches fill the index while the store is used
// (writes to rows waiting and rows done); stopping and a killed process leave a consistent store
// that resumes; afterwards the index holds exactly what a fresh build from the messages holds.
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "client/core/message_index_builder.h"
#include "tests/client_core/store_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/wait_until.h"

namespace pellora::client::testing {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::wait_until;

constexpr const char* CHILD_DB = "PELLORA_INDEX_BUILD_CHILD_DB";
constexpr int CHATS = 30;
constexpr int PER_CHAT = 100;  // 3,000 messages: beyond INLINE_INDEX_MESSAGES

// A word found in exactly one message: "mark" and message i in base 26.
std::string marker(int i) {
  std::string out = "mark";
  for (int k = 0; k < 3; ++k, i /= 26) out += char('a' + i % 26);
  return out;
}

// The word of the killed child's k-th note; it holds no marker().
std::string note_word(int k) {
  return "note" + marker(k).substr(4);
}

std::string chat_id(int c) {
  return "chat-" + std::to_string(c);
}

std::string message_id(int i) {
  return "m-" + std::to_string(i);
}

// A file as the version before the message index wrote it (its tables, statement for statement),
// with one account and CHATS chats of PER_CHAT messages; message i holds marker(i), and every
// assistant answer has a second variant.
void write_pre_index_file(const QString& path) {
  RawDb old(path);
  old.exec("PRAGMA journal_mode=WAL");
  old.exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  old.exec(
      "CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT "
      "NULL UNIQUE, password_hash TEXT NOT NULL, password_salt TEXT NOT NULL, security_question "
      "TEXT NOT NULL, security_answer_hash TEXT NOT NULL, security_answer_salt TEXT NOT NULL, "
      "credits REAL NOT NULL DEFAULT 1000.0, created_at TEXT NOT NULL)");
  old.exec(
      "CREATE TABLE IF NOT EXISTS chats (id TEXT PRIMARY KEY, user_id INTEGER NOT NULL, title "
      "TEXT NOT NULL, pinned INTEGER NOT NULL DEFAULT 0, model TEXT NOT NULL, web_search INTEGER "
      "NOT NULL DEFAULT 1, response_length TEXT NOT NULL DEFAULT 'balanced', created_at TEXT NOT "
      "NULL, updated_at TEXT NOT NULL, FOREIGN KEY(user_id) REFERENCES users(id) ON DELETE "
      "CASCADE)");
  old.exec(
      "CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, chat_id TEXT NOT NULL, role TEXT "
      "NOT NULL, content TEXT NOT NULL, variants_json TEXT NOT NULL DEFAULT '[]', active_variant "
      "INTEGER NOT NULL DEFAULT 0, model TEXT NOT NULL DEFAULT '', sources_json TEXT NOT NULL "
      "DEFAULT '[]', sequence INTEGER NOT NULL, created_at TEXT NOT NULL, notice TEXT NOT NULL "
      "DEFAULT '', FOREIGN KEY(chat_id) REFERENCES chats(id) ON DELETE CASCADE)");
  old.exec(
      "CREATE INDEX IF NOT EXISTS idx_chats_user_updated ON chats(user_id, pinned DESC, "
      "updated_at DESC)");
  old.exec("CREATE INDEX IF NOT EXISTS idx_messages_chat_seq ON messages(chat_id, sequence)");
  old.exec("INSERT INTO users VALUES(1, 'o@example.com', 'h', 's', 'q', 'h', 's', 5.0, 't')");
  old.exec("BEGIN");
  for (int c = 0; c < CHATS; ++c) {
    old.exec("INSERT INTO chats VALUES('" + chat_id(c) + "', 1, 'Title " + std::to_string(c) +
             "', 0, 'gpt-5.4', 1, 'balanced', '2024-01-01T00:00:00+00:00', "
             "'2024-01-01T00:00:" +
             std::to_string(10 + c) + "+00:00')");
    for (int k = 0; k < PER_CHAT; ++k) {
      const int i = c * PER_CHAT + k;
      const bool user = k % 2 == 0;
      const std::string text = "some ordinary words around " + marker(i) + " and more";
      const std::string variants =
          user ? "[]" : "[\"earlier answer " + marker(i) + "x\", \"" + text + "\"]";
      old.exec("INSERT INTO messages VALUES('" + message_id(i) + "', '" + chat_id(c) + "', '" +
               (user ? "user" : "assistant") + "', '" + text + "', '" + variants + "', " +
               (user ? "0" : "1") + ", '', '[]', " + std::to_string(k + 1) + ", 't', '')");
    }
  }
  old.exec("COMMIT");
}

// The live index holds exactly what an index built afresh from the messages holds: every
// trigram in the same number of messages, so no row is missing, stale or in it twice.
void expect_index_sound(const QString& path) {
  RawDb r(path);
  r.exec(
      "CREATE VIRTUAL TABLE temp.fresh_fts USING fts5(body, tokenize='trigram', detail=none, "
      "columnsize=0)");
  r.exec("INSERT INTO temp.fresh_fts(rowid, body) SELECT rid, body FROM messages_search_source");
  r.exec("CREATE VIRTUAL TABLE temp.live_terms USING fts5vocab(main, messages_fts, row)");
  r.exec("CREATE VIRTUAL TABLE temp.fresh_terms USING fts5vocab(temp, fresh_fts, row)");
  EXPECT_NE(r.scalar("SELECT COUNT(*) FROM temp.fresh_terms"), "0");
  EXPECT_EQ(r.column("SELECT term || ' ' || doc FROM temp.live_terms EXCEPT "
                     "SELECT term || ' ' || doc FROM temp.fresh_terms"),
            std::vector<std::string>{});
  EXPECT_EQ(r.column("SELECT term || ' ' || doc FROM temp.fresh_terms EXCEPT "
                     "SELECT term || ' ' || doc FROM temp.live_terms"),
            std::vector<std::string>{});
  // FTS5's own check of its structure.
  r.exec("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')");
}

// The ids of the messages search finds for `word` (one per chat).
std::vector<std::string> found(Database& db, const std::string& word) {
  std::vector<std::string> ids;
  for (const MessageMatch& m : db.search_messages(1, QString::fromStdString(word))) {
    ids.push_back(s(m.message_id));
  }
  return ids;
}

// Every original message is found by its own word, first, middle and last of the file.
void expect_all_found(Database& db) {
  for (const int i : {0, 1, 1499, 1500, 2998, 2999}) {
    EXPECT_EQ(found(db, marker(i)), std::vector<std::string>{message_id(i)}) << marker(i);
  }
  EXPECT_EQ(found(db, marker(2999) + "x"), std::vector<std::string>{message_id(2999)});
}

class IndexBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    test_app();
    ASSERT_TRUE(dir.isValid());
    path = dir.filePath(QStringLiteral("pellora.db"));
    write_pre_index_file(path);
  }
  std::unique_ptr<Database> open() { return std::make_unique<Database>(path, service); }
  // Every settings row as "key=value".
  std::vector<std::string> raw_settings() {
    return RawDb(path).column("SELECT key || '=' || value FROM settings ORDER BY key");
  }

  QTemporaryDir dir;
  QString path;
  QString service = unique_service();
};

// The child of the killed-build test: opens the file, builds in small batches and writes a note
// now and then, saying on standard output what it committed, until it is killed.
TEST(IndexBuildChild, Run) {
  const char* file = std::getenv(CHILD_DB);
  if (file == nullptr) GTEST_SKIP() << "run by IndexBuild tests only";
  test_app();
  Database db(QString::fromUtf8(file), unique_service());
  MessageIndexBuilder builder(db.path());
  builder.set_batch_rows(5);
  std::mutex out;
  QObject::connect(
      &builder, &MessageIndexBuilder::progressed, &builder,
      [&out](int percent) {
        std::lock_guard guard(out);
        std::printf("progress %d\n", percent);
        std::fflush(stdout);
      },
      Qt::DirectConnection);
  builder.start();
  for (int k = 0;; ++k) {
    db.add_message(QString::fromStdString(chat_id(k % CHATS)), "user",
                   QString::fromStdString("child note " + note_word(k)));
    {
      std::lock_guard guard(out);
      std::printf("added %d\n", k);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(3ms);
  }
}

TEST_F(IndexBuild, OlderFileOpensAtOnceAndIsIndexedInTheBackground) {
  auto db = open();
  // Marked for the build, nothing in the index yet; the schema step's other parts are done.
  EXPECT_FALSE(db->message_index_ready());
  EXPECT_EQ(db->message_index_percent(), 0);
  EXPECT_EQ(raw_settings(), (std::vector<std::string>{"message_index_done=0",
                                                      "message_index_end=3000"}));
  EXPECT_EQ(RawDb(path).scalar("SELECT COUNT(*) FROM messages_fts_idx"), "0");
  EXPECT_EQ(found(*db, marker(5)), std::vector<std::string>{});
  EXPECT_EQ(db->chats(1, "Title 1").size(), 11u);  // titles are searched meanwhile

  MessageIndexBuilder* builder = db->start_message_index();
  ASSERT_NE(builder, nullptr);
  EXPECT_EQ(db->start_message_index(), builder);  // one build per store
  ASSERT_TRUE(builder->wait(60s));
  EXPECT_TRUE(db->message_index_ready());
  EXPECT_EQ(db->message_index_percent(), 100);
  EXPECT_EQ(raw_settings(), std::vector<std::string>{});
  expect_all_found(*db);
  expect_index_sound(path);

  // The next start finds the index whole: no build, and new writes are indexed at once.
  db.reset();
  db = open();
  EXPECT_TRUE(db->message_index_ready());
  EXPECT_EQ(db->start_message_index(), nullptr);
  db->add_message(QString::fromStdString(chat_id(3)), "user", "fresh plumcake");
  EXPECT_EQ(found(*db, "plumcake").size(), 1u);
  expect_index_sound(path);
}

// Every kind of write, on rows the build has already passed and on rows still waiting, while
// the batches run: the finished index is exact.
TEST_F(IndexBuild, WritesDuringTheBuildKeepTheIndexExact) {
  auto db = open();
  MessageIndexBuilder builder(path);
  builder.set_batch_rows(20);
  std::mutex seen_lock;
  std::vector<int> seen;
  QObject::connect(
      &builder, &MessageIndexBuilder::progressed, &builder,
      [&](int percent) {
        std::lock_guard guard(seen_lock);
        seen.push_back(percent);
      },
      Qt::DirectConnection);
  // Before the first batch: every row is waiting.
  db->add_variant(QString::fromStdString(message_id(2001)), "waiting variant quinces", "m", {});
  db->delete_chat(QString::fromStdString(chat_id(25)));  // messages 2500-2599
  builder.start();
  ASSERT_TRUE(wait_until([&] { return builder.percent() >= 30; }, 60s));
  ASSERT_FALSE(builder.ready());
  const struct {
    const char* what;
    std::function<void()> write;
  } writes[] = {
      {"a variant on a row done",
       [&] { db->add_variant(QString::fromStdString(message_id(11)), "done figs", "m", {}); }},
      {"a variant on a row waiting",
       [&] { db->add_variant(QString::fromStdString(message_id(2803)), "late dates", "m", {}); }},
      {"a new message",
       [&] { db->add_message(QString::fromStdString(chat_id(0)), "user", "new apricots"); }},
      {"an edit that trims a chat done",
       [&] {
         db->edit_user_message_and_trim(QString::fromStdString(message_id(150)), "edited plums");
       }},
      {"an edit that trims a chat waiting",
       [&] {
         db->edit_user_message_and_trim(QString::fromStdString(message_id(2950)), "edited limes");
       }},
      {"a chat done deleted", [&] { db->delete_chat(QString::fromStdString(chat_id(2))); }},
      {"a chat waiting deleted", [&] { db->delete_chat(QString::fromStdString(chat_id(27))); }},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    ASSERT_NO_THROW(w.write());
  }
  ASSERT_TRUE(builder.wait(60s));
  {
    // The share grows batch by batch and ends at 100.
    std::lock_guard guard(seen_lock);
    ASSERT_GT(seen.size(), 10u);
    EXPECT_EQ(seen.back(), 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_LT(seen.front(), 10);
  }
  expect_index_sound(path);
  const struct {
    std::string word;
    std::vector<std::string> ids;
  } searches[] = {
      {"quinces", {message_id(2001)}},
      {"figs", {message_id(11)}},
      {"dates", {message_id(2803)}},
      {"plums", {message_id(150)}},
      {"limes", {message_id(2950)}},
      {marker(151), {}},   // trimmed away
      {marker(2951), {}},  // trimmed away
      {marker(250), {}},   // its chat deleted
      {marker(2550), {}},  // deleted before the build
      {marker(2750), {}},  // deleted while waiting
      {marker(2949), {message_id(2949)}},
  };
  for (const auto& search : searches) {
    EXPECT_EQ(found(*db, search.word), search.ids) << search.word;
  }
  EXPECT_EQ(found(*db, "apricots").size(), 1u);
}

// Closing the store mid-build (quitting) stops the batches; the progress kept in the file lets
// the next start go on from there, and the result is the same as an uninterrupted build.
TEST_F(IndexBuild, StoppedBuildResumesOnTheNextStart) {
  {
    auto db = open();
    MessageIndexBuilder builder(path);
    builder.set_batch_rows(10);
    builder.start();
    ASSERT_TRUE(wait_until([&] { return builder.percent() >= 10; }, 60s));
    builder.stop();
    EXPECT_FALSE(builder.ready());
  }
  {
    // The store itself stops its own build when it closes.
    auto db = open();
    ASSERT_FALSE(db->message_index_ready());
    EXPECT_GE(db->message_index_percent(), 10);
    db->start_message_index();
  }
  const qint64 done = std::stoll(RawDb(path).scalar(
      "SELECT value FROM settings WHERE key = 'message_index_done'"));
  EXPECT_GE(done, 300);
  EXPECT_LT(done, 3000);
  auto db = open();
  ASSERT_FALSE(db->message_index_ready());
  ASSERT_TRUE(db->start_message_index()->wait(60s));
  expect_all_found(*db);
  expect_index_sound(path);
}

// A real process killed (SIGKILL) in the middle of the build while it also writes: nothing it
// committed is lost or doubled, and after the resumed build every message is found.
TEST_F(IndexBuild, KilledMidBuildLeavesAConsistentStoreThatResumes) {
  {
    auto db = open();  // the schema step, so the child starts on a marked file
  }
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  ChildProcess child({self, "--gtest_filter=IndexBuildChild.Run"},
                     {{CHILD_DB, path.toStdString()}, {"QT_QPA_PLATFORM", "offscreen"}},
                     std::filesystem::path(dir.path().toStdString()) / "child.log");
  const auto progress = [&] {
    int last = -1;
    const std::string log = child.log();
    for (std::size_t at = log.find("progress "); at != std::string::npos;
         at = log.find("progress ", at + 1)) {
      last = std::atoi(log.c_str() + at + 9);
    }
    return last;
  };
  ASSERT_TRUE(wait_until([&] { return progress() >= 25; }, 60s)) << child.log();
  child.signal(SIGKILL);
  child.wait(15s);
  ASSERT_LT(progress(), 100) << "the build ended before the kill";

  // Every note the child said it committed is there exactly once.
  const std::string log = child.log();
  int committed = -1;
  for (std::size_t at = log.find("added "); at != std::string::npos; at = log.find("added ", at + 1))
    committed = std::atoi(log.c_str() + at + 6);
  ASSERT_GE(committed, 0) << log;
  {
    RawDb r(path);
    EXPECT_EQ(r.scalar("SELECT COUNT(*) FROM messages WHERE id LIKE 'm-%'"), "3000");
    EXPECT_EQ(r.scalar("SELECT COUNT(*) - COUNT(DISTINCT content) FROM messages"), "0");
    for (int k = 0; k <= committed; ++k) {
      EXPECT_EQ(r.scalar("SELECT COUNT(*) FROM messages WHERE content = 'child note " +
                         note_word(k) + "'"),
                "1")
          << k;
    }
    EXPECT_EQ(r.scalar("PRAGMA integrity_check"), "ok");
  }
  auto db = open();
  ASSERT_FALSE(db->message_index_ready());
  EXPECT_GE(db->message_index_percent(), 25);
  ASSERT_TRUE(db->start_message_index()->wait(60s));
  expect_all_found(*db);
  for (const int k : {0, committed}) {
    EXPECT_EQ(found(*db, note_word(k)).size(), 1u) << k;
  }
  expect_index_sound(path);
}

}  // namespace
}  // namespace pellora::client::testing
