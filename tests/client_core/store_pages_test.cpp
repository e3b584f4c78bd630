// Reading a long chat a page at a time, on a real SQLite file: pages follow one another with
// nothing missing or doubled, and the query plans use the chat's sequence index.
#include <gtest/gtest.h>

#include "store_test_util.h"

namespace pellora::client {
namespace {

using namespace pellora::client::testing;

// Checks the reads that fetch part of a chat: before or after a sequence, at a position, and
// counts. SetUp fills two chats in turn; in the one under test each message's content is its own
// position, "0" to "24", so a page can be compared with a plain range of numbers. Two walks then
// pass the sequence of a page's edge row to the next read and must rebuild the whole chat. The
// last test asks SQLite itself how it would run queries of these shapes.
class Pages : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    user_id = db->create_user("pages@example.com", "password1", "Q", "answer");
    chat = db->create_chat(user_id, "gpt-5.4-mini", true);
    other = db->create_chat(user_id, "gpt-5.4-mini", true);
    // One transaction spares a commit for each of the 50 messages. Alternating the chats puts
    // foreign rows between neighbours, so a read that ignored the chat would show "other" texts.
    db->in_one_transaction([&] {
      for (int i = 0; i < 25; ++i) {
        db->add_message(chat, i % 2 ? "assistant" : "user", QString::number(i));
        db->add_message(other, "user", "other " + QString::number(i));
      }
    });
  }
  static QStringList texts(const std::vector<MessageRow>& rows) {
    QStringList out;
    for (const MessageRow& row : rows) out << row.content;
    return out;
  }
  // The end is left out: range(18, 25) is "18" to "24", seven texts.
  static QStringList range(int from, int to) {
    QStringList out;
    for (int i = from; i < to; ++i) out << QString::number(i);
    return out;
  }
  qint64 user_id = 0;
  QString chat;
  QString other;
};

TEST_F(Pages, EachQueryReadsTheRightRows) {
  // Read from the row because positions count from 0 and sequences from 1: message "10" has
  // sequence 11.
  const qint64 seq10 = db->messages(chat)[10].sequence;
  struct Case {
    const char* name;
    std::vector<MessageRow> rows;
    QStringList expected;
  };
  // The row at the given sequence belongs to neither side: before it ends at 9, after it starts at
  // 11. A page before takes the rows nearest to it yet returns them oldest first, so limit 4 gives
  // 6 to 9, not 0 to 3.
  const Case cases[] = {
      {"newest page", db->messages_before(chat, std::nullopt, 7), range(18, 25)},
      {"page before a message", db->messages_before(chat, seq10, 4), range(6, 10)},
      {"page before the start is short", db->messages_before(chat, seq10, 40), range(0, 10)},
      {"page after a message", db->messages_after(chat, seq10, 3), range(11, 14)},
      {"page after the end is short", db->messages_after(chat, seq10, 100), range(11, 25)},
      {"page at a position", db->messages_at(chat, 5, 3), range(5, 8)},
      {"page at the first position", db->messages_at(chat, 0, 2), range(0, 2)},
      {"page past the end", db->messages_at(chat, 25, 3), {}},
      {"empty limit", db->messages_before(chat, std::nullopt, 0), {}},
      {"missing chat", db->messages_before("no-such-chat", std::nullopt, 5), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(c.rows), c.expected) << c.name;
  EXPECT_EQ(db->message_count(chat), 25);
  // Counts the rows below that sequence, "0" to "9", which equals the message's position.
  EXPECT_EQ(db->message_count(chat, seq10), 10);
  EXPECT_EQ(db->message_count("no-such-chat"), 0);
}

TEST_F(Pages, WalkingBackFromTheNewestPageReadsTheWholeChatOnce) {
  QStringList read;
  std::optional<qint64> before;
  // 25 messages in fours take seven pages and an empty one; the bound ends the test if the walk
  // stops advancing.
  for (int pages = 0; pages < 100; ++pages) {
    const std::vector<MessageRow> page = db->messages_before(chat, before, 4);
    if (page.empty()) break;
    read = texts(page) + read;
    // The oldest row of the page is the next limit, and being excluded it is not read twice.
    before = page.front().sequence;
  }
  EXPECT_EQ(read, range(0, 25));
  // And forward from the first.
  read = texts(db->messages_at(chat, 0, 4));
  while (true) {
    // read holds the chat's first texts, so its last index finds the row to go on from: after four
    // texts, the row at position 3.
    const std::vector<MessageRow> page =
        db->messages_after(chat, db->messages(chat)[read.size() - 1].sequence, 4);
    if (page.empty()) break;
    read += texts(page);
  }
  EXPECT_EQ(read, range(0, 25));
}

TEST_F(Pages, QueriesUseTheSequenceIndex) {
  // What SQLite plans for each page query: a search on the chat's (chat_id, sequence) index,
  // never a scan of the table.
  const std::string queries[] = {
      "SELECT * FROM messages WHERE chat_id = 'x' AND sequence < 5 ORDER BY sequence DESC LIMIT 3",
      "SELECT * FROM messages WHERE chat_id = 'x' AND sequence > 5 ORDER BY sequence LIMIT 3",
      "SELECT COUNT(*) FROM messages WHERE chat_id = 'x' AND sequence < 5",
      "SELECT sequence FROM messages WHERE chat_id = 'x' ORDER BY sequence LIMIT 1 OFFSET 9",
  };
  for (const std::string& sql : queries) {
    sqlite3* db_handle = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db_handle), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db_handle, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr),
        SQLITE_OK);
    std::string plan;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Column 3 of EXPLAIN QUERY PLAN is the readable detail text.
      plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
      plan += " | ";
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db_handle);
    EXPECT_NE(plan.find("idx_messages_chat_seq"), std::string::npos) << sql << ": " << plan;
    // The index name alone is not enough, since a pass over the whole index reads "SCAN messages
    // USING INDEX" and names it too.
    EXPECT_EQ(plan.find("SCAN messages"), std::string::npos) << sql << ": " << plan;
  }
}

}  // namespace
}  // namespace pellora::client
