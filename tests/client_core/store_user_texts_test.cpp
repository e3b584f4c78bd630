// About you and answer instructions in the store: per-account settings keys, the chat's own
// answer instructions (a column an older file gains when opened), the pure rules of the texts,
// and the export of a chat's instructions.
#include <QFile>
#include <QJsonDocument>

#include "client/core/chat_export.h"
#include "client/core/user_texts.h"
#include "tests/client_core/store_test_util.h"

namespace pellora::client {
namespace {

using testing::RawDb;
using testing::StoreFixture;
using testing::unique_service;

// Checks the texts in three settings: kept by a Database, passed through the pure functions that
// bound, join and choose between them, and written out by chat_markdown. The store tests share the
// fixture's path and db, and each of them drops db and builds a new Database on the same path, so
// that what is read afterwards comes from the file and not from the first object. The rule and
// export tests use no store.
class UserTexts : public StoreFixture {};

TEST_F(UserTexts, EachAccountKeepsItsOwnTexts) {
  const qint64 a = db->create_user("a@example.com", "password1", "Q", "ab");
  const qint64 b = db->create_user("b@example.com", "password1", "Q", "ab");
  const QString key_a = QStringLiteral("user:%1:").arg(a) + ABOUT_YOU_KEY;
  const QString key_b = QStringLiteral("user:%1:").arg(b) + ABOUT_YOU_KEY;
  db->set_setting(key_a, QString::fromUtf8("Nurse in Lyon ✓\nmetric units"));
  db->set_setting(QStringLiteral("user:%1:").arg(a) + ANSWER_STYLE_KEY, "Short.");
  EXPECT_EQ(db->setting(key_b), QString());
  // The old object has to go first. With a plain assignment the new Database would open the file
  // while the old one still had it open.
  db.reset();
  // The service name is a new one too, so the texts must come back without anything kept in the
  // credential store under the first name.
  db = std::make_unique<Database>(path, unique_service());
  EXPECT_EQ(db->setting(key_a), QString::fromUtf8("Nurse in Lyon ✓\nmetric units"));
  EXPECT_EQ(db->setting(QStringLiteral("user:%1:").arg(a) + ANSWER_STYLE_KEY), "Short.");
  EXPECT_EQ(db->setting(key_b), QString());
}

TEST_F(UserTexts, AChatKeepsItsOwnAnswerInstructions) {
  const qint64 user = db->create_user("a@example.com", "password1", "Q", "ab");
  const QString chat = db->create_chat(user, "gpt-5.4", true);
  const QString other = db->create_chat(user, "gpt-5.4", true);
  EXPECT_EQ(db->chat(chat)->answer_style, QString());
  db->update_chat(chat, {{"answer_style", QString::fromUtf8("In German, as a table ✓")}});
  db.reset();
  db = std::make_unique<Database>(path, unique_service());
  EXPECT_EQ(db->chat(chat)->answer_style, QString::fromUtf8("In German, as a table ✓"));
  EXPECT_EQ(db->chat(other)->answer_style, QString());
  // chats() must carry the column just as chat() does. The size is asserted because the loop below
  // would pass on an empty list without checking a row.
  const auto listed = db->chats(user);
  ASSERT_EQ(listed.size(), 2u);
  for (const ChatRow& row : listed) {
    EXPECT_EQ(row.answer_style,
              row.id == chat ? QString::fromUtf8("In German, as a table ✓") : QString());
  }
  // Writing an empty text takes the instructions away again, and the chat then reads like one that
  // never had any.
  db->update_chat(chat, {{"answer_style", QString()}});
  EXPECT_EQ(db->chat(chat)->answer_style, QString());
}

// A file written before the chat's own instructions existed: every table as it was then.
TEST_F(UserTexts, AFileWrittenBeforeOpensUnchangedAndKeepsWorking) {
  // SetUp has already opened a Database on this path. It is closed and its file removed because
  // the CREATE TABLE statements below have no IF NOT EXISTS and fail on a table that is already
  // there.
  db.reset();
  QFile::remove(path);
  {
    // The inner block closes this raw connection before the Database opens the file.
    RawDb old(path);
    old.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    create_tables_of_1_3(old);
    // These inserts name no columns, so the values must follow the column order in
    // create_tables_of_1_3.
    old.exec("INSERT INTO users VALUES(1, 'o@example.com', 'h', 's', 'q', 'h', 's', 5.0, 't')");
    old.exec("INSERT INTO settings VALUES('user:1:theme', 'light')");
    // Pinned 1, web search 0 and 'detailed' all differ from the column defaults 0, 1 and
    // 'balanced', so the checks below would notice a row that had been refilled with defaults.
    old.exec(
        "INSERT INTO chats VALUES('c1', 1, 'Old', 1, 'gpt-5.4', 0, 'detailed', "
        "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
    old.exec(
        "INSERT INTO messages VALUES('m1', 'c1', 'user', 'old question', '[]', 0, '', '[]', 1, "
        "'2024-01-01T00:00:00+00:00')");
  }
  db = std::make_unique<Database>(path, unique_service());
  const auto chat = db->chat("c1");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->title, "Old");
  EXPECT_TRUE(chat->pinned);
  EXPECT_FALSE(chat->web_search);
  EXPECT_EQ(chat->response_length, "detailed");
  EXPECT_EQ(chat->answer_style, QString());
  EXPECT_EQ(db->setting("user:1:theme"), "light");
  // The fallback "none" comes back only if the key is absent; a key stored with an empty text
  // would give an empty string.
  EXPECT_EQ(db->setting(QStringLiteral("user:1:") + ABOUT_YOU_KEY, "none"), "none");
  ASSERT_EQ(db->messages("c1").size(), 1u);
  EXPECT_EQ(db->messages("c1")[0].content, "old question");
  // It keeps working: the new column and key are written and read back after a reopen.
  db->update_chat("c1", {{"answer_style", "Bullet points."}});
  db->set_setting(QStringLiteral("user:1:") + ABOUT_YOU_KEY, "Teacher");
  db.reset();
  db = std::make_unique<Database>(path, unique_service());
  EXPECT_EQ(db->chat("c1")->answer_style, "Bullet points.");
  EXPECT_EQ(db->setting(QStringLiteral("user:1:") + ABOUT_YOU_KEY), "Teacher");
  // Looks past the Database at the table itself: the count is 1 if opening added the column, and 0
  // if the instructions had been kept somewhere else.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM pragma_table_info('chats') WHERE name = "
                         "'answer_style'"),
            "1");
}

TEST(UserTextRules, RememberedLinesAndTheBound) {
  // An underscore in the topic becomes a space, the answer is trimmed, a run of line breaks inside
  // it shrinks to one space, and an empty topic leaves out the colon as well.
  const struct {
    const char* topic;
    const char* answer;
    const char* line;
  } lines[] = {
      {"budget", "900 EUR", "budget: 900 EUR"},
      {"output_format", "  A table  ", "output format: A table"},
      {"", "Travel", "Travel"},
      {"units", "metric\n\nplease", "units: metric please"},
  };
  for (const auto& c : lines) {
    EXPECT_EQ(remembered_line(QString::fromUtf8(c.topic), QString::fromUtf8(c.answer)),
              QString::fromUtf8(c.line))
        << c.topic;
  }
  EXPECT_EQ(about_with_line("", "budget: 900"), "budget: 900");
  // The line break already at the end is not doubled, so no blank line appears between the two
  // entries.
  EXPECT_EQ(about_with_line("Teacher\n", "budget: 900"), "Teacher\nbudget: 900");

  // Exactly at the bound is kept; one character more is refused, never cut. An emoji counts as
  // one character, as the backend counts it.
  const QString line = QStringLiteral("units: metric");
  // The line has 13 characters and the line break that joins it takes one more, so a room of the
  // maximum minus 14 fills the bound exactly.
  const QString room(MAX_USER_TEXT_LENGTH - line.size() - 1, QChar('x'));
  const auto full = about_with_line(room, line);
  ASSERT_TRUE(full);
  EXPECT_EQ(user_text_length(*full), MAX_USER_TEXT_LENGTH);
  EXPECT_FALSE(about_with_line(room + "x", line));
  // An emoji takes two UTF-16 units in a QString, so size() gives twice the maximum here. The
  // checks pass only if whole code points are counted.
  const QString emoji = QString::fromUtf8("😀").repeated(MAX_USER_TEXT_LENGTH);
  EXPECT_EQ(user_text_length(emoji), MAX_USER_TEXT_LENGTH);
  EXPECT_TRUE(bounded_user_text(emoji));
  EXPECT_FALSE(bounded_user_text(emoji + "a"));
  EXPECT_EQ(bounded_user_text("  a  "), "a");
}

TEST(UserTextRules, RequestMembersOnlyWhenSetAndTheChatsOwnStyleFirst) {
  // A text of blanks counts as unset, so in the last row the chat's "  " gives way to the
  // account's "Short", while "Long, in French" in the row before wins over it.
  const struct {
    const char* about;
    const char* chat_style;
    const char* account_style;
    const char* body;
  } cases[] = {
      {"", "", "", "{}"},
      {"  ", "\n", " ", "{}"},
      {"Teacher", "", "", R"({"about_user":"Teacher"})"},
      {"", "", "Short", R"({"answer_style":"Short"})"},
      {"", "Long, in French", "Short", R"({"answer_style":"Long, in French"})"},
      {"T", "  ", "Short", R"({"about_user":"T","answer_style":"Short"})"},
  };
  for (const auto& c : cases) {
    QJsonObject body;
    add_user_texts(body, c.about, effective_answer_style(c.chat_style, c.account_style));
    // QJsonObject keeps its keys sorted, so about_user comes before answer_style in the compact
    // text whatever the order of insertion.
    EXPECT_EQ(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), c.body)
        << c.about << "/" << c.chat_style << "/" << c.account_style;
  }
}

TEST(UserTextExport, TheChatsOwnInstructionsComeFirst) {
  ChatRow chat;
  chat.title = "Plan";
  MessageRow question;
  question.role = "user";
  question.content = "Hi";
  question.created_at = "2026-03-04T05:06:00+00:00";
  const QString without = chat_markdown(chat, {question});
  EXPECT_FALSE(without.contains("Answer instructions"));

  chat.answer_style = QString::fromUtf8("As a table ✓\nIn German");
  const QString with = chat_markdown(chat, {question});
  const QString expected_top = QString::fromUtf8(
      "# Plan\n\n<!-- pellora-export marker=pellora-message -->\n\n"
      "<!-- pellora-message answer-instructions -->\n### Answer instructions\n\n"
      "As a table ✓\nIn German\n\n<!-- pellora-message user -->\n### You\n\n"
      "*2026-03-04 05:06 UTC*\n\nHi\n\n");
  // The whole export is compared, not just its beginning, so a change to a blank line or a heading
  // fails here too.
  EXPECT_EQ(with, expected_top);
  // A marker in the instructions is not used as the file's marker.
  chat.answer_style = "pellora-message";
  EXPECT_TRUE(chat_markdown(chat, {question}).contains("marker=pellora-message-2"));
}

}  // namespace
}  // namespace pellora::client
