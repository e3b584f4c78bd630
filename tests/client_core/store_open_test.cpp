// Opening the store: connection settings, the exact schema, the schema step on older files,
// files that cannot be opened, failures rolled back, the data folder and timestamps.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "store_test_util.h"

namespace pellora::client {
namespace {

using namespace pellora::client::testing;

// Tests what opening a Database does to the file at a path, and what it reports when it cannot
// open it. The fixture gives an open db, its path and raw() for direct SQL, so a test can act
// through the store and check the file beside it, or the other way round. Tests of older files
// close the store with db.reset(), reshape the file through a RawDb in an inner block, then
// construct a new Database on the same path. The later tests cover rolled-back writes, the
// timestamp text and the choice of data folder, which depends on process-wide environment and
// working folder.
class Schema : public StoreFixture {};

TEST_F(Schema, TablesIndexesAndConnectionSettings) {
  RawDb r = raw();
  // Rowid order makes this list pin the order of creation as well as the names. The _data, _idx
  // and _config tables are made by FTS5 itself for messages_fts, and the filter drops SQLite's own
  // entries such as sqlite_sequence.
  EXPECT_EQ(
      r.column("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"),
      (std::vector<std::string>{"settings", "users", "chats", "messages", "idx_chats_user_updated",
                                "idx_messages_chat_seq", "messages_search_source", "messages_fts",
                                "messages_fts_data", "messages_fts_idx", "messages_fts_config",
                                "messages_fts_insert", "messages_fts_delete",
                                "messages_fts_update", "interviews", "idx_interviews_chat"}));
  // The default is SQL source text, so a text default keeps its quotes ('balanced') and COALESCE
  // turns a missing one into NULL. The id and key columns show notnull 0 because SQLite does not
  // report NOT NULL for a column that is merely the primary key.
  const struct {
    const char* table;
    std::vector<std::string> columns;  // name|type|notnull|default|pk
  } tables[] = {
      {"settings", {"key|TEXT|0|NULL|1", "value|TEXT|1|NULL|0"}},
      {"users",
       {"id|INTEGER|0|NULL|1", "email|TEXT|1|NULL|0", "password_hash|TEXT|1|NULL|0",
        "password_salt|TEXT|1|NULL|0", "security_question|TEXT|1|NULL|0",
        "security_answer_hash|TEXT|1|NULL|0", "security_answer_salt|TEXT|1|NULL|0",
        "credits|REAL|1|1000.0|0", "created_at|TEXT|1|NULL|0"}},
      {"chats",
       {"id|TEXT|0|NULL|1", "user_id|INTEGER|1|NULL|0", "title|TEXT|1|NULL|0",
        "pinned|INTEGER|1|0|0", "model|TEXT|1|NULL|0", "web_search|INTEGER|1|1|0",
        "response_length|TEXT|1|'balanced'|0", "created_at|TEXT|1|NULL|0",
        "updated_at|TEXT|1|NULL|0", "answer_style|TEXT|1|''|0"}},
      {"messages",
       {"id|TEXT|0|NULL|1", "chat_id|TEXT|1|NULL|0", "role|TEXT|1|NULL|0", "content|TEXT|1|NULL|0",
        "variants_json|TEXT|1|'[]'|0", "active_variant|INTEGER|1|0|0", "model|TEXT|1|''|0",
        "sources_json|TEXT|1|'[]'|0", "sequence|INTEGER|1|NULL|0", "created_at|TEXT|1|NULL|0",
        "notice|TEXT|1|''|0", "interrupted_json|TEXT|1|'{}'|0", "attachments_json|TEXT|1|'[]'|0"}},
  };
  for (const auto& t : tables) {
    // notnull is quoted because it is an SQLite keyword; table, from, to and desc are quoted below
    // for the same reason.
    EXPECT_EQ(
        r.column(std::string("SELECT name || '|' || type || '|' || \"notnull\" || '|' || "
                             "COALESCE(dflt_value, 'NULL') || '|' || pk FROM pragma_table_info('") +
                 t.table + "')"),
        t.columns)
        << t.table;
  }
  // The table named is the parent: "users.user_id->id CASCADE" means chats.user_id refers to
  // users.id, and deleting a user deletes that user's chats.
  EXPECT_EQ(r.column("SELECT \"table\" || '.' || \"from\" || '->' || \"to\" || ' ' || on_delete "
                     "FROM pragma_foreign_key_list('chats') UNION ALL "
                     "SELECT \"table\" || '.' || \"from\" || '->' || \"to\" || ' ' || on_delete "
                     "FROM pragma_foreign_key_list('messages')"),
            (std::vector<std::string>{"users.user_id->id CASCADE", "chats.chat_id->id CASCADE"}));
  // key = 1 leaves out the rowid that SQLite appends to the index entry. The digit is 1 for
  // descending, so within one user pinned chats come first, then the latest updated.
  EXPECT_EQ(
      r.column("SELECT name || ' ' || \"desc\" FROM pragma_index_xinfo('idx_chats_user_updated') "
               "WHERE key = 1"),
      (std::vector<std::string>{"user_id 0", "pinned 1", "updated_at 1"}));
  EXPECT_EQ(r.column("SELECT name FROM pragma_index_xinfo('idx_messages_chat_seq') WHERE key = 1"),
            (std::vector<std::string>{"chat_id", "sequence"}));
  EXPECT_EQ(r.scalar("SELECT sql FROM sqlite_master WHERE name = 'users'").find("AUTOINCREMENT") !=
                std::string::npos,
            true);
  // WAL mode is recorded in the file itself, which is why a separate connection can see it.
  EXPECT_EQ(r.scalar("PRAGMA journal_mode"), "wal");
}

TEST_F(Schema, ReopeningKeepsDataAndIdsAreNeverReused) {
  const qint64 first = db->create_user("a@example.com", "password1", "Q", "ab");
  db->set_setting("backend_url", "http://h");
  db.reset();
  raw().exec("DELETE FROM users");
  db = std::make_unique<Database>(path, unique_service());
  EXPECT_EQ(db->setting("backend_url"), "http://h");
  // On an emptied table a plain INTEGER PRIMARY KEY would begin again at 1. AUTOINCREMENT
  // remembers the highest id ever given, so after id 1 the next is 2 even though no user is left.
  EXPECT_EQ(db->create_user("b@example.com", "password1", "Q", "ab"), first + 1);
}

// A file from before answer notices opens with its messages unchanged and gains the column in
// the schema step's one transaction; a notice belongs to the newest variant.
TEST_F(Schema, OlderFileGetsTheAnswerNotice) {
  db->create_user("o@example.com", "password1", "Q", "ab");
  // The literal 1 is the id of the user just created, the first in this file.
  const QString chat = db->create_chat(1, "gpt-5.4", true);
  const QString id = db->add_message(chat, "assistant", "old answer", "gpt-5.4");
  db.reset();
  {
    RawDb old(path);
    old.exec("ALTER TABLE messages DROP COLUMN notice");  // the earlier format, byte for byte
  }
  db = std::make_unique<Database>(path, unique_service());
  const auto row = db->message(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->content, "old answer");
  EXPECT_EQ(row->notice, "");
  EXPECT_EQ(row->variants, QStringList{"old answer"});

  const QString cut = db->add_message(chat, "assistant", "half", "gpt-5.4", std::nullopt,
                                      std::nullopt, "The answer stopped early.");
  EXPECT_EQ(db->message(cut)->notice, "The answer stopped early.");
  // The new variant becomes the shown content and brings no notice of its own, so the text that
  // described "half" must not stay beside "whole".
  db->add_variant(cut, "whole", "gpt-5.4", {});
  EXPECT_EQ(db->message(cut)->notice, "");
  db.reset();
  db = std::make_unique<Database>(path, unique_service());  // opening again changes nothing
  EXPECT_EQ(db->message(cut)->content, "whole");
}

TEST_F(Schema, OlderFileGetsResponseLength) {
  db.reset();
  // The store has to be closed before its file is replaced. Closing the last connection normally
  // also folds in and removes the -wal file, so no old log is left beside the new file.
  QFile::remove(path);
  {
    RawDb old(path);
    old.exec(
        "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL UNIQUE, "
        "password_hash TEXT NOT NULL, password_salt TEXT NOT NULL, security_question TEXT NOT "
        "NULL, security_answer_hash TEXT NOT NULL, security_answer_salt TEXT NOT NULL, credits "
        "REAL NOT NULL DEFAULT 1000.0, created_at TEXT NOT NULL)");
    old.exec(
        "CREATE TABLE chats (id TEXT PRIMARY KEY, user_id INTEGER NOT NULL, title TEXT NOT "
        "NULL, pinned INTEGER NOT NULL DEFAULT 0, model TEXT NOT NULL, web_search INTEGER NOT "
        "NULL DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, FOREIGN "
        "KEY(user_id) REFERENCES users(id) ON DELETE CASCADE)");
    old.exec("INSERT INTO users VALUES(1, 'o@example.com', 'h', 's', 'q', 'h', 's', 5.0, 't')");
    old.exec(
        "INSERT INTO chats VALUES('c1', 1, 'Old', 0, 'gpt-5.4', 1, '2024-01-01T00:00:00+00:00', "
        "'2024-01-01T00:00:00+00:00')");
  }
  db = std::make_unique<Database>(path, unique_service());
  const auto chat = db->chat("c1");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->response_length, "balanced");
  EXPECT_EQ(chat->title, "Old");
  EXPECT_EQ(db->chats(1).size(), 1u);
  db->add_message("c1", "user", "works");  // the messages table was created too
  EXPECT_EQ(db->messages("c1").size(), 1u);
  db.reset();
  db = std::make_unique<Database>(path, unique_service());  // a second open changes nothing
  // The chats table made by hand has 8 columns; the first open adds response_length and
  // answer_style, which makes 10, and the second open must find nothing left to add.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM pragma_table_info('chats')"), "10");
}

// Opening failures reach the caller as StoreError with a sentence for the user.
TEST(OpenFailure, UnopenableAndDamagedFiles) {
  test_app();
  QTemporaryDir dir;
  const QString damaged = dir.filePath("damaged.db");
  {
    QFile f(damaged);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file must not be empty: SQLite takes a zero-length file for a new database, while these
    // bytes lack its header.
    f.write(QByteArray(8192, 'x'));
  }
  const QString truncated = dir.filePath("truncated.db");
  {
    // Leaving the block closes the store, so its pages are in the main file before the header is
    // overwritten.
    Database made(truncated, unique_service());
    made.create_user("t@example.com", "password1", "Q", "ab");
  }
  {
    QFile f(truncated);
    // ReadWrite keeps the rest of the file, so just the first 16 bytes differ from a working
    // store. The length is passed because the header text ends in a zero byte that counts.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.seek(0);
    f.write("SQLite format 2\0", 16);  // a damaged header
  }
  QDir(dir.path()).mkdir("a-folder");
  // The first two paths fail once SQLite reads the content. The others fail at opening: SQLite
  // creates a missing file but not its missing parent folders, and a folder is not a file.
  const struct {
    QString path;
    const char* sentence_part;
  } cases[] = {
      {damaged, "damaged"},
      {truncated, "damaged"},
      {dir.filePath("missing/parent/pellora.db"), "could not be opened"},
      {dir.filePath("a-folder"), "could not be opened"},
  };
  for (const auto& c : cases) {
    // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
    try {
      Database db(c.path, unique_service());
      ADD_FAILURE() << "opened " << s(c.path);
    } catch (const StoreError& e) {
      EXPECT_TRUE(e.message().contains(c.sentence_part)) << s(e.message());
      EXPECT_TRUE(e.message().endsWith('.')) << s(e.message());
    }
  }
}

// Gives each test one chat holding "one", "two" and "three", the base for the counts of 3 below.
class Rollback : public StoreFixture {
 protected:
  void SetUp() override {
    // The base SetUp comes first because it provides the db used here.
    StoreFixture::SetUp();
    user_id = db->create_user("r@example.com", "password1", "Q", "ab");
    chat_id = db->create_chat(user_id, "m", true);
    for (const char* text : {"one", "two", "three"}) db->add_message(chat_id, "user", text);
  }
  qint64 user_id = 0;
  QString chat_id;
};

// A statement failing late in an operation undoes the operation's earlier statements.
TEST_F(Rollback, FailedOperationLeavesNothingBehind) {
  // Both operations below also touch the chat's updated_at, which this trigger refuses. It is
  // stored in the file, so it fires for the store's connection too. RAISE(ABORT) undoes just the
  // refused statement; the unchanged messages therefore show that the store rolled back the rest.
  raw().exec(
      "CREATE TRIGGER refuse_touch BEFORE UPDATE OF updated_at ON chats "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(db->add_message(chat_id, "user", "four"), StoreError);
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM messages"), "3");
  const QString first = db->messages(chat_id).front().id;
  // Had the edit stayed, the first message would read "edited" and the two after it would be gone.
  EXPECT_THROW(db->edit_user_message_and_trim(first, "edited"), StoreError);
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM messages"), "3");
  EXPECT_EQ(db->message(first)->content, "one");
  raw().exec("DROP TRIGGER refuse_touch");
  // The connection is usable again afterwards.
  db->add_message(chat_id, "user", "four");
  // The three messages from SetUp and this one hold sequences 1 to 4, so the refused add used up
  // no number.
  EXPECT_EQ(db->next_sequence(chat_id), 5);
}

TEST_F(Rollback, LockHeldByAnotherConnectionFailsAfterTimeout) {
  RawDb other = raw();
  // IMMEDIATE takes the write lock at once. A plain BEGIN takes none until its first statement,
  // and the store's write would go through.
  other.exec("BEGIN IMMEDIATE");
  try {
    db->set_setting("k", "v");
    ADD_FAILURE() << "wrote through another connection's lock";
  } catch (const StoreError& e) {
    EXPECT_TRUE(e.message().contains("in use")) << s(e.message());
  }
  other.exec("ROLLBACK");
  db->set_setting("k", "v");
  EXPECT_EQ(db->setting("k"), "v");
}

TEST(UtcNow, SecondsAndExplicitOffset) {
  // A trailing Z or fractions of a second would not match. With one width and one offset, sorting
  // the stored text also sorts by time.
  static const QRegularExpression FORM("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00$");
  const QString now = utc_now();
  EXPECT_TRUE(FORM.match(now).hasMatch()) << s(now);
  const QDateTime parsed = QDateTime::fromString(now, Qt::ISODate);
  // Leaves room for the dropped fraction and for the clock moving on between the two readings.
  EXPECT_LE(std::abs(parsed.secsTo(QDateTime::currentDateTimeUtc())), 2);
}

// The data folder from PELLORA_DATA_DIR, HOME and the working folder.
TEST(AppDataDir, ChoosesAndCreatesTheFolder) {
  QTemporaryDir root;
  const QString home = QDir(root.path()).filePath("home");
  QDir().mkpath(home);
  const QString work = QDir(root.path()).filePath("work");
  QDir().mkpath(work);
  QFile::link(work, QDir(root.path()).filePath("work-link"));
  // "hop" points at deep/inner, so "hop/.." is deep, as the file system sees it.
  QDir().mkpath(QDir(root.path()).filePath("deep/inner"));
  QFile::link(QDir(root.path()).filePath("deep/inner"), QDir(work).filePath("hop"));
  // HOME and the working folder belong to the whole process, so they are kept here and put back at
  // the end for the tests that follow.
  const QString saved_home = qEnvironmentVariable("HOME");
  const QString saved_cwd = QDir::currentPath();
  qputenv("HOME", home.toUtf8());
  QDir::setCurrent(QDir(root.path()).filePath("work-link"));
  // The temporary folder may itself lie behind a link, so expected paths start from its resolved
  // form.
  const QString real_root = QFileInfo(root.path()).canonicalFilePath();

  // A blank value counts as unset, and outer spaces are trimmed before ~ becomes HOME. For
  // "hop/../up" the link is followed first: work/hop is deep/inner, its parent is deep, and the
  // result is deep/up, where cleaning the text alone would give work/up. In "new/../made" there is
  // no "new" to follow, so the pair cancels out to work/made.
  const struct {
    const char* env;  // nullptr: unset
    QString expected;
  } cases[] = {
      {nullptr, real_root + "/home/.pellora"},    {"   ", real_root + "/home/.pellora"},
      {"rel/data", real_root + "/work/rel/data"},  // against the working folder, links resolved
      {"  ~/tilde ", real_root + "/home/tilde"},  {"~", real_root + "/home"},
      {"hop/../up", real_root + "/deep/up"},      {"new/../made", real_root + "/work/made"},
  };
  for (const auto& c : cases) {
    if (c.env) {
      qputenv("PELLORA_DATA_DIR", c.env);
    } else {
      qunsetenv("PELLORA_DATA_DIR");
    }
    const QString got = app_data_dir();
    EXPECT_EQ(got, c.expected) << (c.env ? c.env : "<unset>");
    EXPECT_TRUE(QFileInfo(got).isDir());
    EXPECT_EQ(app_data_dir(), got);  // an existing folder is no error
  }
  EXPECT_EQ(db_path_in(real_root + "/x"), real_root + "/x/pellora.db");

  // A path that cannot become a folder stops with a clear error.
  QFile blocker(QDir(root.path()).filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  qputenv("PELLORA_DATA_DIR", QDir(root.path()).filePath("file/sub").toUtf8());
  EXPECT_THROW(app_data_dir(), StoreError);

  qunsetenv("PELLORA_DATA_DIR");
  qputenv("HOME", saved_home.toUtf8());
  // Leaves the temporary tree before root's destructor removes it.
  QDir::setCurrent(saved_cwd);
}

}  // namespace
}  // namespace pellora::client
