// The window on a large store from before the message index: it opens with the search box
// saying the index is being prepared, searches titles meanwhile, and finds messages once the
// background build is done (a query already typed included).
#include <QLineEdit>

#include "client/core/message_index_builder.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/main_window_fixture.h"

namespace pellora::client::testing {
namespace {

class SearchIndexWindowTest : public MainWindowTest {
 protected:
  // Makes the store's file one from before the index with `messages` more messages in `chat`
  // (the fifth names a persimmon tree), lets a build get part of the way, and opens it again.
  void age_store(const QString& chat, int messages) {
    const QString path = store->path();
    const QString service =
        QStringLiteral("PelloraTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    store.reset();
    std::string sql =
        "DROP TRIGGER messages_fts_insert; DROP TRIGGER messages_fts_delete; "
        "DROP TRIGGER messages_fts_update; DROP TABLE messages_fts; "
        "DROP VIEW messages_search_source; BEGIN;";
    for (int i = 1; i <= messages; ++i) {
      const std::string text = i == 5 ? "the answer names a persimmon tree"
                                                 : "filler line " + std::to_string(i);
      sql += "INSERT INTO messages(id, chat_id, role, content, sequence, created_at) VALUES('m" +
             std::to_string(i) + "', '" + chat.toStdString() + "', 'user', '" + text + "', " +
             std::to_string(i) + ", 't');";
    }
    sql += "COMMIT;";
    exec_sql(path, sql.c_str());
    store = std::make_unique<Database>(path, service);
    MessageIndexBuilder part_way(path);
    part_way.set_batch_rows(100);
    part_way.start();
    ASSERT_TRUE(wait_until([&] { return part_way.percent() >= 20; }, 60000));
    part_way.stop();
    store = std::make_unique<Database>(path, service);
  }
};

TEST_F(SearchIndexWindowTest, SaysPreparingSearchesTitlesThenFindsMessages) {
  const QString by_title = make_chat("Persimmon jam");
  const QString by_message = make_chat("Garden notes");
  age_store(by_message, int(INLINE_INDEX_MESSAGES) + 500);
  ASSERT_FALSE(store->message_index_ready());
  const int percent = store->message_index_percent();
  ASSERT_GE(percent, 20);

  // Made and searched before its event loop runs: the build has not started yet.
  window = std::make_unique<PelloraMainWindow>(store.get(), user_id);
  QLineEdit* box = test_seam(window).search_box();
  EXPECT_EQ(box->placeholderText(), QString::fromUtf8("Preparing search… (%1 %)").arg(percent));
  // Titles only while the index is not whole, though the match is in the part already built.
  ASSERT_TRUE(search_and_wait(*window, "persimmon"));
  EXPECT_EQ(row_ids(), QStringList{by_title});

  window->show();
  ASSERT_TRUE(wait_until([&] { return store->message_index_ready(); }, 60000));
  ASSERT_TRUE(wait_until([&] { return row_ids() == QStringList({by_title, by_message}); }))
      << row_ids().join(' ').toStdString();
  EXPECT_EQ(box->placeholderText(), "Search chats");
  box->clear();
  ASSERT_TRUE(search_and_wait(*window, "persimmon tree"));
  EXPECT_EQ(row_ids(), QStringList{by_message});
}

TEST_F(SearchIndexWindowTest, AWholeIndexLeavesTheSearchBoxAsItWas) {
  const QString chat = make_chat("Garden notes");
  store->add_message(chat, "user", "a persimmon tree");
  open_window();
  EXPECT_EQ(test_seam(window).search_box()->placeholderText(), "Search chats");
  EXPECT_EQ(store->start_message_index(), nullptr);
  ASSERT_TRUE(search_and_wait(*window, "persimmon"));
  EXPECT_EQ(row_ids(), QStringList{chat});
}

}  // namespace
}  // namespace pellora::client::testing
