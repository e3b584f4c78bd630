// Chats, messages, variants, the edit-and-trim and the API history, on a real SQLite file.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "store_test_util.h"

namespace pellora::client {
namespace {

using namespace pellora::client::testing;

// Base for the chat and message tests: two accounts, so that a test can check that one account's
// chats stay out of the other's list.
class Chats : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    user_id = db->create_user("chat@example.com", "password1", "Q", "answer");
    other_id = db->create_user("other@example.com", "password1", "Q", "answer");
  }
  // Gives every chat of the account a distinct, older updated_at (listed order = given order), so
  // a change made now moves a chat above all of them even within the same second.
  void age(const std::vector<QString>& newest_first) {
    // The first id gets 00:59, the next 00:58, and so on. The store orders these as text, so
    // minutes need two digits: pass at most 50 ids, which ends at 10.
    int minute = 59;
    for (const QString& id : newest_first) {
      raw().exec("UPDATE chats SET updated_at = '2020-01-01T00:" + std::to_string(minute--) +
                 ":00+00:00' WHERE id = '" + s(id) + "'");
    }
  }
  // Lists the first account only; without a search text it gives all of its chats in display
  // order.
  std::vector<QString> listed(const QString& search = {}) {
    std::vector<QString> ids;
    for (const ChatRow& row : db->chats(user_id, search)) ids.push_back(row.id);
    return ids;
  }
  // The chat must exist, since the result is dereferenced unchecked.
  QString updated_at(const QString& id) { return db->chat(id)->updated_at; }
  qint64 user_id = 0;
  qint64 other_id = 0;
};

TEST_F(Chats, CreateChatRow) {
  const QString id = db->create_chat(user_id, "gpt-5.4-mini", false);
  // A version 4 UUID has a "4" at the start of its third group and one of 8, 9, a or b at the
  // start of its fourth.
  static const QRegularExpression UUID4(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(UUID4.match(id).hasMatch()) << s(id);
  const auto row = db->chat(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->user_id, user_id);
  EXPECT_EQ(row->title, "New chat");
  EXPECT_FALSE(row->pinned);
  EXPECT_EQ(row->model, "gpt-5.4-mini");
  EXPECT_FALSE(row->web_search);
  EXPECT_EQ(row->response_length, "balanced");
  EXPECT_EQ(row->created_at, row->updated_at);
  // Needs no WHERE because this is still the only chat in the table.
  EXPECT_EQ(raw().scalar("SELECT web_search FROM chats"), "0");

  const QString detailed = db->create_chat(user_id, "gpt-5.5", true, "detailed");
  EXPECT_EQ(db->chat(detailed)->response_length, "detailed");
  EXPECT_TRUE(db->chat(detailed)->web_search);
  EXPECT_FALSE(db->chat("missing"));
}

TEST_F(Chats, ListOrderAndWhatMovesAChatToTheTop) {
  const QString a = db->create_chat(user_id, "m", true);
  const QString b = db->create_chat(user_id, "m", true);
  const QString c = db->create_chat(user_id, "m", true);
  const QString msg = [&] { return db->add_message(c, "assistant", "answer"); }();
  // The order matters: the assistant message has sequence 1 and this one 2. The edit case below
  // trims what follows the user message, so the assistant message survives for the variant cases.
  const QString user_msg = db->add_message(c, "user", "question");

  // Each change is applied to chat c. The edit and variant cases ignore the id they are given,
  // because their messages already belong to c.
  const struct {
    const char* what;
    std::function<void(const QString&)> change;
    bool moves;
  } cases[] = {
      {"rename",
       [&](const QString& id) {
         db->update_chat(id, {{"title", "Renamed"}});
       },
       true},
      {"model",
       [&](const QString& id) {
         db->update_chat(id, {{"model", "gpt-5.5"}});
       },
       true},
      {"length",
       [&](const QString& id) {
         db->update_chat(id, {{"response_length", "concise"}});
       },
       true},
      {"web search",
       [&](const QString& id) {
         db->update_chat(id, {{"web_search", false}});
       },
       true},
      {"add message", [&](const QString& id) { db->add_message(id, "user", "hi"); }, true},
      {"edit message", [&](const QString&) { db->edit_user_message_and_trim(user_msg, "edited"); },
       true},
      {"unknown field",
       [&](const QString& id) {
         db->update_chat(id, {{"user_id", 2}});
       },
       false},
      {"no field", [&](const QString& id) { db->update_chat(id, {}); }, false},
      {"choose variant", [&](const QString&) { db->set_active_variant(msg, 0); }, false},
      {"add variant", [&](const QString&) { db->add_variant(msg, "v2", "m", {}); }, false},
  };
  for (const auto& cs : cases) {
    // Repeated for every case, because the case before may have moved c to the top.
    age({a, b, c});  // c is the oldest
    cs.change(c);
    // A change that counts puts c above a and b; one that does not leaves it last.
    const std::vector<QString> expected = cs.moves ? std::vector{c, a, b} : std::vector{a, b, c};
    EXPECT_EQ(listed(), expected) << cs.what;
  }

  // Pinned chats come first, each group newest first; pinning moves the chat too.
  age({a, b, c});
  db->update_chat(c, {{"pinned", true}});
  // Now c leads for two reasons, being pinned and newest; the next steps tell them apart.
  EXPECT_EQ(listed(), (std::vector{c, a, b}));
  age({c, a, b});
  db->update_chat(b, {{"pinned", true}});
  // Both b and c are pinned, and b comes first because pinning it just renewed its date.
  EXPECT_EQ(listed(), (std::vector{b, c, a}));
  EXPECT_EQ(raw().scalar("SELECT pinned FROM chats WHERE id = '" + s(b) + "'"), "1");
  // This makes a the newest of all, yet recency only sorts within a group.
  db->update_chat(a, {{"title", "touched"}});
  EXPECT_EQ(listed(), (std::vector{b, c, a}));  // a stays below the pinned ones
  EXPECT_EQ(db->chat(c)->user_id, user_id);     // "user_id" was never writable
}

TEST_F(Chats, UpdateChatFieldsAndIgnoredNames) {
  const QString id = db->create_chat(user_id, "m", true);
  age({id});
  // Numbers are accepted for the two yes/no fields. "created_at" is a real column but may not be
  // changed, and the last name holds SQL that must be ignored rather than reach the statement.
  db->update_chat(id, {{"title", "T"},
                       {"pinned", 1},
                       {"web_search", 0},
                       {"model", "gpt-5.4"},
                       {"response_length", "detailed"},
                       {"created_at", "1999"},
                       {"id = 'x', title", "y"}});
  const auto row = db->chat(id);
  EXPECT_EQ(row->title, "T");
  EXPECT_TRUE(row->pinned);
  EXPECT_FALSE(row->web_search);
  EXPECT_EQ(row->model, "gpt-5.4");
  EXPECT_EQ(row->response_length, "detailed");
  EXPECT_NE(row->created_at, "1999");
  // Comparing text is enough, as the dates have a fixed width. The aged value was 00:59 in 2020,
  // so anything greater means the update renewed it.
  EXPECT_GT(row->updated_at, QStringLiteral("2020-01-01T00:59:00+00:00"));

  age({id});
  db->update_chat(id, {{"unknown", "x"}});
  EXPECT_EQ(updated_at(id), "2020-01-01T00:59:00+00:00");  // nothing written
}

TEST_F(Chats, SearchMatchesTitlesOfOneAccount) {
  const QString apple = db->create_chat(user_id, "m", true);
  const QString pie = db->create_chat(user_id, "m", true);
  const QString pct = db->create_chat(user_id, "m", true);
  const QString foreign = db->create_chat(other_id, "m", true);
  db->update_chat(apple, {{"title", "Apple recipes"}});
  db->update_chat(pie, {{"title", "Pie chart"}});
  db->update_chat(pct, {{"title", "100% done"}});
  // Matches "apple" as well, so the search cases fail if the filter by account is lost.
  db->update_chat(foreign, {{"title", "Apple secrets"}});
  // Fixes the order that the expected lists rely on: apple, pie, pct.
  age({apple, pie, pct});

  // The search text is trimmed and ignores case, so blanks alone list everything. "0% d" finds
  // "100% done" because "%" may stand for any run of characters between "0" and " d".
  const struct {
    const char* search;
    std::vector<QString> expected;
  } cases[] = {
      {"", {apple, pie, pct}},
      {"   ", {apple, pie, pct}},
      {"%", {apple, pie, pct}},  // LIKE wildcards act as wildcards
      {"apple", {apple}},
      {"  APPLE ", {apple}},
      {"p_e", {apple, pie}},  // "ple" and "Pie"
      {"0% d", {pct}},
      {"Ä", {}},
      {"secrets", {}},  // another account's chat is never listed
      {"'; DROP TABLE chats; --", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.search), c.expected) << c.search;
  EXPECT_EQ(db->chats(other_id).size(), 1u);
}

TEST_F(Chats, DeleteChatTakesItsMessages) {
  const QString keep = db->create_chat(user_id, "m", true);
  const QString gone = db->create_chat(user_id, "m", true);
  db->add_message(keep, "user", "stay");
  const QString m1 = db->add_message(gone, "user", "one");
  db->add_message(gone, "assistant", "two");
  // Done after the messages were added, since adding one renews the date of its chat.
  age({keep, gone});
  db->delete_chat(gone);
  EXPECT_FALSE(db->chat(gone));
  EXPECT_FALSE(db->message(m1));
  EXPECT_TRUE(db->messages(gone).empty());
  // Counts the whole table, so the one row left must be "stay" from the other chat.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM messages"), "1");
  // Deleting one chat must not renew the date of another.
  EXPECT_EQ(updated_at(keep), "2020-01-01T00:59:00+00:00");
  db->delete_chat("missing");  // no error
}

// Starts every test with one empty chat in the first account, so sequences begin at 1.
class Messages : public Chats {
 protected:
  void SetUp() override {
    Chats::SetUp();
    chat_id = db->create_chat(user_id, "gpt-5.4-mini", true);
  }
  QString chat_id;
};

// A list that is not given differs from an empty one. Without a list, an assistant message gets
// its own content as the single variant, and other roles get none; an empty list is stored as it
// is. The last variant is the active one, so three variants give index 2.
TEST_F(Messages, AddMessageVariantsAndSources) {
  const QJsonArray sources{QJsonObject{{"title", "Wikipédia"}, {"url", "https://w.example/a"}}};
  const struct {
    const char* role;
    const char* content;
    std::optional<QJsonArray> sources;
    std::optional<QStringList> variants;
    const char* variants_json;
    int active;
    const char* sources_json;
  } cases[] = {
      {"user", "question", std::nullopt, std::nullopt, "[]", 0, "[]"},
      {"assistant", "answer ✓", std::nullopt, std::nullopt, R"(["answer ✓"])", 0, "[]"},
      {"assistant", "c", sources, QStringList{"a", "b", "c"}, R"(["a", "b", "c"])", 2,
       R"([{"title": "Wikipédia", "url": "https://w.example/a"}])"},
      {"assistant", "x", QJsonArray{}, QStringList{}, "[]", 0, "[]"},  // an empty list is kept
      {"system", "note", std::nullopt, std::nullopt, "[]", 0, "[]"},
  };
  qint64 expected_sequence = 1;
  for (const auto& c : cases) {
    // Asking for the next number does not reserve it: the message added right after gets the same
    // one.
    EXPECT_EQ(db->next_sequence(chat_id), expected_sequence);
    const QString id =
        db->add_message(chat_id, c.role, c.content, "gpt-5.4", c.sources, c.variants);
    const auto row = db->message(id);
    ASSERT_TRUE(row) << c.content;
    EXPECT_EQ(row->sequence, expected_sequence++) << c.content;
    EXPECT_EQ(row->role, c.role);
    EXPECT_EQ(row->content, QString::fromUtf8(c.content));
    EXPECT_EQ(row->active_variant, c.active) << c.content;
    // Reads the column itself to pin the stored text: a blank after each comma and colon, and
    // letters such as "é" or "✓" written unescaped.
    EXPECT_EQ(raw().scalar("SELECT variants_json FROM messages WHERE id = '" + s(id) + "'"),
              c.variants_json);
    EXPECT_EQ(raw().scalar("SELECT sources_json FROM messages WHERE id = '" + s(id) + "'"),
              c.sources_json);
    EXPECT_EQ(row->chat_id, chat_id);
    EXPECT_EQ(row->model, "gpt-5.4");
  }
  EXPECT_EQ(db->message(db->messages(chat_id).at(2).id)->sources, sources);
  EXPECT_EQ(db->messages(chat_id).at(2).variants, (QStringList{"a", "b", "c"}));
  EXPECT_FALSE(db->message("missing"));
}

TEST_F(Messages, AddMessageToMissingChatIsAnErrorAndWritesNothing) {
  // The error has to arise before or together with the write, as no row may remain for a chat that
  // does not exist.
  EXPECT_THROW(db->add_message("no-such-chat", "user", "x"), StoreError);
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM messages"), "0");
}

TEST_F(Messages, BadJsonColumnsReadAsEmpty) {
  const QString id = db->add_message(chat_id, "assistant", "a");
  // Broken JSON, and JSON of the wrong kind such as an object or a string, reads as an empty list.
  // In a proper array a number becomes text, so 1 reads as "1".
  const struct {
    const char* variants_json;
    const char* sources_json;
    int variants;
  } cases[] = {
      {"", "", 0}, {"not json", "{", 0}, {"{\"a\": 1}", "\"x\"", 0}, {"[1, \"two\"]", "[]", 2}};
  for (const auto& c : cases) {
    // No WHERE is needed, as the table holds a single message.
    raw().exec(std::string("UPDATE messages SET variants_json = '") + c.variants_json +
               "', sources_json = '" + c.sources_json + "'");
    const auto row = db->message(id);
    EXPECT_EQ(row->variants.size(), c.variants) << c.variants_json;
    EXPECT_TRUE(row->sources.isEmpty()) << c.sources_json;
  }
  EXPECT_EQ(db->message(id)->variants, (QStringList{"1", "two"}));
  raw().exec("UPDATE messages SET variants_json = ''");
  db->set_active_variant(id, 0);  // no variants: nothing happens
  EXPECT_EQ(db->message(id)->content, "a");
  // The result is the index of the new variant. The earlier content "a" is not turned into a
  // variant first, so "b" stands alone at 0.
  EXPECT_EQ(db->add_variant(id, "b", "m", {}), 0);  // appended to the empty list
  EXPECT_EQ(db->message(id)->variants, QStringList{"b"});
}

TEST_F(Messages, SetActiveVariantClamps) {
  const QString id =
      db->add_message(chat_id, "assistant", "c", "m", std::nullopt, QStringList{"a", "b", "c"});
  const QString user_msg = db->add_message(chat_id, "user", "q");
  // Ages the chat after the messages are in, so the last check shows that choosing variants never
  // renewed its date.
  age({chat_id});
  const struct {
    int index;
    int active;
    const char* content;
  } cases[] = {{0, 0, "a"}, {1, 1, "b"}, {7, 2, "c"}, {-3, 0, "a"}, {2, 2, "c"}};
  for (const auto& c : cases) {
    db->set_active_variant(id, c.index);
    const auto row = db->message(id);
    EXPECT_EQ(row->active_variant, c.active) << c.index;
    EXPECT_EQ(row->content, c.content) << c.index;
  }
  db->set_active_variant(user_msg, 1);  // a message without variants changes nothing
  EXPECT_EQ(db->message(user_msg)->content, "q");
  EXPECT_EQ(db->message(user_msg)->active_variant, 0);
  db->set_active_variant("missing", 1);
  EXPECT_EQ(updated_at(chat_id), "2020-01-01T00:59:00+00:00");
}

TEST_F(Messages, AddVariant) {
  const QJsonArray old_sources{QJsonObject{{"title", "old"}, {"url", "https://old"}}};
  const QJsonArray new_sources{QJsonObject{{"title", "new"}, {"url", "https://new"}}};
  const QString id =
      db->add_message(chat_id, "assistant", "two", "m1", old_sources, QStringList{"one", "two"});
  age({chat_id});
  EXPECT_EQ(db->add_variant("missing", "x", "m", {}), 0);
  // The 0 returned for a missing message is also a valid index, so the row count is what shows
  // that nothing was added.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM messages"), "1");

  // Selects the first variant on purpose: the new one must still go to the end, at index 2, and
  // become active, not follow or replace the chosen one.
  db->set_active_variant(id, 0);
  EXPECT_EQ(db->add_variant(id, "three", "m2", new_sources), 2);
  auto row = db->message(id);
  EXPECT_EQ(row->content, "three");
  EXPECT_EQ(row->variants, (QStringList{"one", "two", "three"}));
  EXPECT_EQ(row->active_variant, 2);
  EXPECT_EQ(row->model, "m2");
  EXPECT_EQ(row->sources, new_sources);
  // Choosing an older variant keeps the newest variant's model and sources.
  db->set_active_variant(id, 0);
  row = db->message(id);
  EXPECT_EQ(row->content, "one");
  EXPECT_EQ(row->model, "m2");
  EXPECT_EQ(row->sources, new_sources);
  // Neither adding nor choosing a variant renews the date of the chat.
  EXPECT_EQ(updated_at(chat_id), "2020-01-01T00:59:00+00:00");
}

TEST_F(Messages, EditUserMessageTrimsLaterMessages) {
  std::vector<QString> ids;
  for (int i = 1; i <= 7; ++i) {
    // Odd numbers are from the user and even ones from the assistant. The content equals the
    // sequence, and ids[i] has sequence i + 1.
    ids.push_back(db->add_message(chat_id, i % 2 ? "user" : "assistant", QString::number(i)));
  }
  EXPECT_FALSE(db->edit_user_message_and_trim(ids[3], "assistant edit"));  // sequence 4
  EXPECT_FALSE(db->edit_user_message_and_trim("missing", "x"));
  // Both refused edits must leave all seven messages in place.
  EXPECT_EQ(db->messages(chat_id).size(), 7u);
  EXPECT_EQ(db->message(ids[3])->content, "4");

  const auto result = db->edit_user_message_and_trim(ids[2], "three, edited");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, chat_id);
  // The result names the chat and the sequence of the edited message, here 3; messages 4 to 7 are
  // gone.
  EXPECT_EQ(result->second, 3);
  const auto rows = db->messages(chat_id);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].content, "three, edited");
  EXPECT_EQ(rows[2].variants_json, "[]");
  // Numbering continues from the highest message left, so the trimmed numbers are used again and
  // no gap appears.
  EXPECT_EQ(db->next_sequence(chat_id), 4);
  const QString next = db->add_message(chat_id, "assistant", "new");
  EXPECT_EQ(db->message(next)->sequence, 4);
}

TEST_F(Messages, HistoryForApi) {
  db->add_message(chat_id, "user", "q1");
  db->add_message(chat_id, "assistant", "a1");
  // Takes sequence 3 but is left out of the history, so a limit of 3 gives the same result as 2.
  db->add_message(chat_id, "system", "hidden");
  db->add_message(chat_id, "user", "q2");
  const struct {
    // The limit is a sequence number and includes that message. No value means the whole chat,
    // whereas 0 lies before the first message and gives nothing.
    std::optional<qint64> through;
    std::vector<std::pair<const char*, const char*>> expected;
  } cases[] = {
      {std::nullopt, {{"user", "q1"}, {"assistant", "a1"}, {"user", "q2"}}},
      {2, {{"user", "q1"}, {"assistant", "a1"}}},
      {3, {{"user", "q1"}, {"assistant", "a1"}}},
      {1, {{"user", "q1"}}},
      {0, {}},
  };
  for (const auto& c : cases) {
    const QJsonArray history = db->history_for_api(chat_id, c.through);
    ASSERT_EQ(history.size(), static_cast<qsizetype>(c.expected.size())) << c.through.value_or(-1);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const QJsonObject item = history.at(i).toObject();
      // keys() is sorted, so "content" comes first. The exact list also shows that no other field
      // of a message is passed on.
      EXPECT_EQ(item.keys(), (QStringList{"content", "role"}));
      EXPECT_EQ(item["role"].toString(), c.expected[i].first);
      EXPECT_EQ(item["content"].toString(), c.expected[i].second);
    }
  }
  EXPECT_TRUE(db->history_for_api("missing").isEmpty());
  // A chat without messages starts at 1, and an unknown one is treated the same way.
  EXPECT_EQ(db->next_sequence("missing"), 1);
}

}  // namespace
}  // namespace pellora::client
