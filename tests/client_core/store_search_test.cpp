// Message search: the trigram index kept in step with every write, the query table (words, parts
// of words, CJK, FTS5 syntax typed as text, long queries), snippets, and the migration that
// builds the index for a file written before it existed.
#include <QFile>
#include <QSet>
#include <algorithm>

#include "client/core/message_search.h"
#include "tests/client_core/store_test_util.h"

namespace pellora::client::testing {
namespace {

class Search : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    user = db->create_user("s@example.com", "password1", "Q", "ab");
    other = db->create_user("o@example.com", "password1", "Q", "ab");
  }
  QString chat(const QString& title, qint64 owner = 0) {
    const QString id = db->create_chat(owner ? owner : user, "gpt-5.4", true);
    db->update_chat(id, {{"title", title}});
    return id;
  }
  // The titles of the chats found by their messages, in the order given.
  std::vector<std::string> found(const QString& query) {
    std::vector<std::string> titles;
    for (const MessageMatch& m : db->search_messages(user, query)) {
      titles.push_back(s(db->chat(m.chat_id)->title));
    }
    return titles;
  }
  // The live index holds exactly what an index built afresh from the messages holds: every
  // trigram in the same number of messages, so no stale or missing entry.
  void expect_index_sound() {
    RawDb r = raw();
    r.exec(
        "CREATE VIRTUAL TABLE temp.fresh_fts USING fts5(body, tokenize='trigram', "
        "detail=none, columnsize=0)");
    r.exec("INSERT INTO temp.fresh_fts(rowid, body) SELECT rid, body FROM messages_search_source");
    r.exec("CREATE VIRTUAL TABLE temp.live_terms USING fts5vocab(main, messages_fts, row)");
    r.exec("CREATE VIRTUAL TABLE temp.fresh_terms USING fts5vocab(temp, fresh_fts, row)");
    if (r.scalar("SELECT COUNT(*) FROM messages") != "0") {
      EXPECT_NE(r.scalar("SELECT COUNT(*) FROM temp.fresh_terms"), "0");
    }
    EXPECT_EQ(r.column("SELECT term || ' ' || doc FROM temp.live_terms EXCEPT "
                       "SELECT term || ' ' || doc FROM temp.fresh_terms"),
              std::vector<std::string>{});
    EXPECT_EQ(r.column("SELECT term || ' ' || doc FROM temp.fresh_terms EXCEPT "
                       "SELECT term || ' ' || doc FROM temp.live_terms"),
              std::vector<std::string>{});
  }

  qint64 user = 0;
  qint64 other = 0;
};

TEST_F(Search, QueryTable) {
  const QString long_text = QString("The quick brown fox jumps over the lazy dog. ").repeated(7);
  ASSERT_GE(long_text.size(), 300);
  const QString a = chat("Migrations");
  db->add_message(a, "user", "How do I write a database migration?");
  db->add_message(a, "assistant", "Wrap the MIGRATION in one transaction.\n\n```sql\nBEGIN;\n```");
  const QString b = chat("Travel");
  db->add_message(b, "user", "今日は東京都に行きます。Привет, Straße!");
  const QString c = chat("Syntax");
  db->add_message(c, "user",
                  "Say \"quoted\" here; call NEAR(a b) with star* and col:value, "
                  "then AND OR NOT ^caret {xyz qq} - minus");
  const QString d = chat("Long");
  db->add_message(d, "assistant", long_text);
  const QString e = chat("Split words");
  db->add_message(e, "user", "alpha only here");
  db->add_message(e, "user", "and omega only there");
  chat("Stranger", other);
  db->add_message(db->chats(other).front().id, "user", "database migration for someone else");

  const struct {
    const char* query;
    std::vector<std::string> titles;
  } cases[] = {
      {"migration", {"Migrations"}},
      {"igrat", {"Migrations"}},           // part of a word
      {"MiGrAtIoN", {"Migrations"}},       // case ignored
      {"database transaction", {}},        // words from two messages of one chat
      {"write database", {"Migrations"}},  // two words of one message, any order
      {"alpha omega", {}},                 // words in different messages never match
      {"東京都", {"Travel"}},              // CJK, no spaces
      {"京都に行", {"Travel"}},
      {"привет", {"Travel"}},  // Cyrillic, case ignored
      {"straße", {"Travel"}},
      {"\"quoted\"", {"Syntax"}},  // quotes are text
      {"\"quoted", {"Syntax"}},    // an unbalanced quote too
      {"NEAR(a", {"Syntax"}},
      {"star*", {"Syntax"}},
      {"col:value", {"Syntax"}},
      {"AND OR NOT", {"Syntax"}},
      {"^caret", {"Syntax"}},
      {"{xyz", {"Syntax"}},
      {"- minus", {"Syntax"}},
      {"\"\"\"", {}},  // nothing holds three quotes
      {"sql*", {}},    // a star is not a prefix search
      {"ab", {}},      // shorter than three: titles only
      {"  a  ", {}},
      {"a b c", {}},  // no word of three characters
      {"fox dog", {"Long"}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(found(QString::fromUtf8(tc.query)), tc.titles) << tc.query;
  }
  // A 300-character query: found when a message holds it, nothing (and no error) otherwise.
  EXPECT_EQ(found(long_text.left(300)), std::vector<std::string>{"Long"});
  EXPECT_EQ(found(long_text.left(299) + "!"), std::vector<std::string>{});
  EXPECT_EQ(found(QString(300, QChar('"'))), std::vector<std::string>{});
  EXPECT_EQ(found(QString(300, QChar('*'))), std::vector<std::string>{});
}

TEST_F(Search, OneMatchPerChatInListOrderWithItsFirstMessage) {
  const QString older = chat("Older");
  db->add_message(older, "user", "nothing here");
  const QString first_hit = db->add_message(older, "assistant", "kiwi pie");
  db->add_message(older, "user", "more kiwi");
  const QString pinned = chat("Pinned");
  db->add_message(pinned, "user", "kiwi");
  db->update_chat(pinned, {{"pinned", true}});
  const QString newer = chat("Newer");
  db->add_message(newer, "user", "a kiwi");
  EXPECT_EQ(found("kiwi"), (std::vector<std::string>{"Pinned", "Newer", "Older"}));
  const auto matches = db->search_messages(user, "kiwi");
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[2].message_id, first_hit);
  EXPECT_EQ(matches[2].sequence, 2);
}

TEST_F(Search, QueriesMatchingThousandsOfMessagesFindTheSameFirstMatches) {
  // Past a few thousand candidates the search takes another road; its answers are the same.
  const QString a = chat("A");
  const QString b = chat("B");
  const QString stranger = chat("Stranger", other);
  {
    RawDb r = raw();
    r.exec("BEGIN");
    for (int i = 1; i <= 2600; ++i) {
      const std::string chat_id = s(i % 2 ? a : b);
      // Every message has the trigrams of "needle"; only some hold the word.
      const std::string text = i % 7 == 0 ? "a needle here" : "need a pedle";
      r.exec("INSERT INTO messages(id, chat_id, role, content, sequence, created_at) VALUES('m" +
             std::to_string(i) + "', '" + chat_id + "', 'user', '" + text + "', " +
             std::to_string(i) + ", 't')");
    }
    r.exec("INSERT INTO messages(id, chat_id, role, content, sequence, created_at) VALUES('x', '" +
           s(stranger) + "', 'user', 'needle', 1, 't')");
    r.exec("COMMIT");
  }
  db->update_chat(a, {{"pinned", true}});  // A lists first
  const auto matches = db->search_messages(user, "needle");
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].chat_id, a);
  EXPECT_EQ(matches[0].sequence, 7);  // the first odd multiple of 7
  EXPECT_EQ(matches[1].chat_id, b);
  EXPECT_EQ(matches[1].sequence, 14);
  EXPECT_EQ(matches[1].message_id, "m14");
}

TEST_F(Search, IndexFollowsEveryWrite) {
  const QString id = chat("Edits");
  const QString question = db->add_message(id, "user", "first wording");
  const QString answer = db->add_message(id, "assistant", "papaya answer");
  EXPECT_EQ(found("papaya").size(), 1u);
  // Every variant is searched, whichever is shown.
  db->add_variant(answer, "mango answer", "gpt-5.4", {});
  EXPECT_EQ(found("papaya").size(), 1u);
  EXPECT_EQ(found("mango").size(), 1u);
  db->set_active_variant(answer, 0);
  EXPECT_EQ(found("papaya").size(), 1u);
  EXPECT_EQ(found("mango").size(), 1u);
  expect_index_sound();
  // Editing replaces the text and drops the later answer from the index.
  db->edit_user_message_and_trim(question, "second phrasing");
  EXPECT_EQ(found("wording").size(), 0u);
  EXPECT_EQ(found("phrasing").size(), 1u);
  EXPECT_EQ(found("papaya").size(), 0u);
  expect_index_sound();
  // Deleting a chat takes its messages out of the index through the cascade.
  db->delete_chat(id);
  EXPECT_EQ(found("phrasing").size(), 0u);
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '\"phr\"'"),
            "0");
  expect_index_sound();
}

TEST_F(Search, SnippetMarksTheWords) {
  const QString id = chat("Snip");
  const QString filler = QString("lorem ipsum ").repeated(20);
  db->add_message(id, "user", filler + "the Needle\n\nand the   thread " + filler);
  const auto matches = db->search_messages(user, "needle THREAD");
  ASSERT_EQ(matches.size(), 1u);
  const MessageMatch& m = matches.front();
  EXPECT_TRUE(m.snippet.startsWith(QChar(0x2026))) << s(m.snippet);
  EXPECT_TRUE(m.snippet.endsWith(QChar(0x2026))) << s(m.snippet);
  EXPECT_FALSE(m.snippet.contains('\n'));
  EXPECT_TRUE(m.snippet.contains("the Needle and the thread")) << s(m.snippet);
  QStringList marked;
  for (const SearchMark& mark : m.marks) marked << m.snippet.mid(mark.start, mark.length);
  EXPECT_EQ(marked, (QStringList{"Needle", "thread"}));
  // Marks of overlapping words merge; a surrogate pair is never cut.
  EXPECT_EQ(term_marks("aaaa", {"aa", "aaa"}), (QList<SearchMark>{{0, 4}}));
  const Snippet emoji = make_snippet(QString("😀").repeated(40) + "word", {"word"}, 10);
  for (QChar c : emoji.text.left(emoji.text.size() - 5)) EXPECT_NE(c, QChar(0xfffd));
  EXPECT_FALSE(emoji.text.at(1).isLowSurrogate()) << s(emoji.text);
}

TEST_F(Search, OlderFileGetsTheIndexInOneStep) {
  db.reset();
  QFile::remove(path);
  const char* old_schema[] = {
      "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
      "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL UNIQUE, "
      "password_hash TEXT NOT NULL, password_salt TEXT NOT NULL, security_question TEXT NOT NULL, "
      "security_answer_hash TEXT NOT NULL, security_answer_salt TEXT NOT NULL, credits REAL NOT "
      "NULL DEFAULT 1000.0, created_at TEXT NOT NULL)",
      "CREATE TABLE chats (id TEXT PRIMARY KEY, user_id INTEGER NOT NULL, title TEXT NOT NULL, "
      "pinned INTEGER NOT NULL DEFAULT 0, model TEXT NOT NULL, web_search INTEGER NOT NULL "
      "DEFAULT 1, response_length TEXT NOT NULL DEFAULT 'balanced', created_at TEXT NOT NULL, "
      "updated_at TEXT NOT NULL)",
      "CREATE TABLE messages (id TEXT PRIMARY KEY, chat_id TEXT NOT NULL, role TEXT NOT NULL, "
      "content TEXT NOT NULL, variants_json TEXT NOT NULL DEFAULT '[]', active_variant INTEGER "
      "NOT NULL DEFAULT 0, model TEXT NOT NULL DEFAULT '', sources_json TEXT NOT NULL DEFAULT "
      "'[]', sequence INTEGER NOT NULL, created_at TEXT NOT NULL)",
      "INSERT INTO users VALUES(1, 'o@example.com', 'h', 's', 'q', 'h', 's', 5.0, 't')",
      "INSERT INTO chats VALUES('c1', 1, 'Old', 0, 'gpt-5.4', 1, 'balanced', "
      "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')",
      "INSERT INTO messages VALUES('m1', 'c1', 'user', 'old question about quinces', '[]', 0, "
      "'', '[]', 1, 't')",
      "INSERT INTO messages VALUES('m2', 'c1', 'assistant', 'shown answer', "
      "'[\"hidden variant with figs\", \"shown answer\"]', 1, 'm', '[]', 2, 't')",
      // Damaged or odd JSON never stops the step: the message is found by its text.
      "INSERT INTO messages VALUES('m3', 'c1', 'assistant', 'broken json dates', 'not json', 0, "
      "'', '[]', 3, 't')",
      "INSERT INTO messages VALUES('m4', 'c1', 'assistant', 'object json plums', '{\"a\": 1}', 0, "
      "'', '[]', 4, 't')",
  };
  {
    RawDb old(path);
    for (const char* sql : old_schema) old.exec(sql);
  }
  db = std::make_unique<Database>(path, unique_service());
  for (const char* word : {"quinces", "figs", "dates", "plums"}) {
    const auto matches = db->search_messages(1, word);
    EXPECT_EQ(matches.size(), 1u) << word;
  }
  expect_index_sound();
  // New writes are indexed; a second open keeps the index as it is.
  db->add_message("c1", "user", "new apricots");
  db.reset();
  db = std::make_unique<Database>(path, unique_service());
  EXPECT_EQ(db->search_messages(1, "apricots").size(), 1u);
  EXPECT_EQ(db->search_messages(1, "quinces").size(), 1u);
  expect_index_sound();
}

TEST_F(Search, FailedIndexStepChangesNothing) {
  db.reset();
  QFile::remove(path);
  {
    RawDb old(path);
    old.exec(
        "CREATE TABLE chats (id TEXT PRIMARY KEY, user_id INTEGER NOT NULL, title TEXT NOT "
        "NULL, pinned INTEGER NOT NULL DEFAULT 0, model TEXT NOT NULL, web_search INTEGER NOT "
        "NULL DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
    // Something else holds a name the step needs: the step fails part way.
    old.exec("CREATE TABLE messages_search_source (x)");
  }
  EXPECT_THROW(Database(path, unique_service()), StoreError);
  RawDb r(path);
  // Nothing of the step stayed behind: no new tables, no new column, no index.
  EXPECT_EQ(
      r.column("SELECT name FROM sqlite_master ORDER BY name"),
      (std::vector<std::string>{"chats", "messages_search_source", "sqlite_autoindex_chats_1"}));
  EXPECT_EQ(r.scalar("SELECT COUNT(*) FROM pragma_table_info('chats')"), "8");
}

}  // namespace
}  // namespace pellora::client::testing
