// Work the store keeps through failures: an answer cut off mid-way stored with its reason, and
// a file written before these columns existed opening with its messages intact.
#include "tests/client_core/store_test_util.h"

namespace pellora::client::testing {
namespace {

class KeptWork : public StoreFixture {
 protected:
  QString new_chat() {
    const qint64 user = db->create_user("k@example.com", "password1", "Q", "ab");
    return db->create_chat(user, "gpt-5.4-mini", false);
  }
};

TEST_F(KeptWork, InterruptedAnswerIsStoredWithItsReason) {
  const QString chat = new_chat();
  db->add_message(chat, "user", "Tell me");
  const QString id = db->add_interrupted_answer(chat, std::nullopt, "Half an", "gpt-5.4-mini",
                                                "Connection closed");
  const auto row = db->message(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->role, "assistant");
  EXPECT_EQ(row->content, "Half an");
  EXPECT_EQ(row->variants, QStringList{"Half an"});
  EXPECT_EQ(interruption_of(*row), "Connection closed");
  // The partial text is history for the next question, as a stopped answer is.
  EXPECT_EQ(db->history_for_api(chat).size(), 2);

  // A whole answer regenerated over it is a new variant without the mark; going back shows it.
  db->add_variant(id, "Whole answer", "gpt-5.4-mini", {});
  EXPECT_EQ(interruption_of(*db->message(id)), "");
  db->set_active_variant(id, 0);
  EXPECT_EQ(interruption_of(*db->message(id)), "Connection closed");
}

TEST_F(KeptWork, InterruptedRegenerationBecomesTheNewestVariant) {
  const QString chat = new_chat();
  db->add_message(chat, "user", "Tell me");
  const QString answer = db->add_message(chat, "assistant", "First whole answer", "m");
  const QString id = db->add_interrupted_answer(chat, answer, "Second, cut", "m", "Timed out");
  EXPECT_EQ(id, answer);
  const auto row = db->message(id);
  EXPECT_EQ(row->variants, (QStringList{"First whole answer", "Second, cut"}));
  EXPECT_EQ(row->active_variant, 1);
  EXPECT_EQ(row->interruptions, (QJsonObject{{"1", "Timed out"}}));
  EXPECT_EQ(db->messages(chat).size(), 2u);
}

TEST_F(KeptWork, InterruptedAnswerForADeletedChatWritesNothing) {
  const QString chat = new_chat();
  db->delete_chat(chat);
  EXPECT_THROW(db->add_interrupted_answer(chat, std::nullopt, "text", "m", "Connection closed"),
               StoreError);
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM messages"), "0");
}

TEST_F(KeptWork, InterviewsAreKeptPerRequestAndGoWithTheirChat) {
  const QString chat = new_chat();
  const QString request = db->add_message(chat, "user", "Plan a trip");
  const QJsonArray questions{QJsonObject{{"question", "When?"}}};
  const QJsonArray answers{QJsonObject{{"question", "When?"}, {"answer", "May"}}};
  db->save_interview(request, "Plan a trip", questions, QJsonArray());
  db->save_interview(request, "Plan a trip", questions, answers);  // replaces, one row
  auto kept = db->interviews(chat);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].request_message_id, request);
  EXPECT_EQ(kept[0].answers, answers);
  EXPECT_EQ(kept[0].questions, questions);
  EXPECT_TRUE(kept[0].final_message_id.isEmpty());

  const QString prompt = db->add_message(chat, "user", "The final prompt");
  db->finish_interview(request, prompt);
  EXPECT_EQ(db->interviews(chat)[0].final_message_id, prompt);

  // A request that is not stored cannot hold an interview.
  EXPECT_THROW(db->save_interview("no-such-message", "x", {}, {}), StoreError);
  db->discard_interview(request);
  EXPECT_TRUE(db->interviews(chat).empty());
  db->save_interview(request, "Plan a trip", questions, answers);
  db->delete_chat(chat);
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM interviews"), "0");
}

// A file whose messages table predates the kept-work columns opens, keeps every message and
// takes the new columns in the schema step.
TEST_F(KeptWork, FileWithoutTheNewColumnsOpensAndKeepsItsMessages) {
  db.reset();
  QFile::remove(path);
  {
    RawDb old(path);
    create_tables_of_1_3(old);
    old.exec("INSERT INTO users VALUES(1, 'o@example.com', 'h', 's', 'q', 'h', 's', 5.0, 't')");
    old.exec(
        "INSERT INTO chats VALUES('c1', 1, 'Old', 0, 'gpt-5.4', 1, 'balanced', "
        "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
    old.exec(
        "INSERT INTO messages VALUES('m1', 'c1', 'user', 'old question', '[]', 0, '', '[]', 1, "
        "'2024-01-01T00:00:00+00:00')");
    old.exec(
        "INSERT INTO messages VALUES('m2', 'c1', 'assistant', 'old answer', '[\"old answer\"]', "
        "0, 'gpt-5.4', '[]', 2, '2024-01-01T00:00:01+00:00')");
  }
  db = std::make_unique<Database>(path, unique_service());
  const auto rows = db->messages("c1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].content, "old question");
  EXPECT_EQ(rows[1].content, "old answer");
  EXPECT_EQ(interruption_of(rows[1]), "");
  EXPECT_TRUE(rows[0].attachments.isEmpty());
  // The old file keeps working with the new operations.
  db->add_interrupted_answer("c1", "m2", "cut", "gpt-5.4", "Connection closed");
  EXPECT_EQ(interruption_of(*db->message("m2")), "Connection closed");
  db->save_interview("m1", "old question", {}, {});
  EXPECT_EQ(db->interviews("c1").size(), 1u);
  db.reset();
  db = std::make_unique<Database>(path, unique_service());  // a second open changes nothing
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM pragma_table_info('messages')"), "13");
  EXPECT_EQ(db->messages("c1").size(), 2u);
}

}  // namespace
}  // namespace pellora::client::testing
