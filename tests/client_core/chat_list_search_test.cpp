// The chat list's search without the window: the title filter lists what the store lists for
// the same text, in the store's order, and the message search hands back only the newest
// text's results, after a pause, off the GUI thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <algorithm>

#include "client/core/chat_search.h"
#include "client/core/title_search.h"
#include "tests/client_core/store_test_util.h"

namespace pellora::client::testing {
namespace {

// Checks the client's search against the store itself: TitleSearch and listed_before must
// reproduce what db->chats returns, and ChatSearch is fed with set_text and answers through its
// found signal. Results from its worker reach the test only while events are processed, so the
// tests wait in loops that do this instead of sleeping. This one returns as soon as its condition
// holds, or false on time-out; run_for spends its whole time.
bool run_until(const std::function<bool()>& done, int timeout_ms = 10000) {
  QDeadlineTimer deadline(timeout_ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// For showing that something does not happen: it gives an unwanted signal time to arrive before
// the test checks that none did.
void run_for(int ms) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class ChatListSearchTest : public StoreFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because the next line already needs db.
    StoreFixture::SetUp();
    user_id = db->create_user("ada@example.com", "correct horse", "Pet?", "Rex");
  }
  QString chat(const QString& title, bool pinned = false) {
    const QString id = db->create_chat(user_id, "gpt-5.4-mini", true);
    // The title and the pin are set by an update, as create_chat is given neither.
    db->update_chat(id, {{"title", title}, {"pinned", pinned}});
    return id;
  }
  qint64 user_id = 0;
};

TEST_F(ChatListSearchTest, TheTitleFilterListsWhatTheStoreListsInItsOrder) {
  // Many titles differ in one respect only, such as case, accent or "ß" against "SS". "500 off"
  // and "axb" would turn up wrongly if "50%" or "a_b" were taken as SQL LIKE patterns.
  const QStringList titles = {"Kumquat jam",   "KUMQUAT tart", "kümquat",       "50% off",
                              "500 off",       "a_b",          "axb",           "Ünïcode Straße",
                              "straße",        "STRASSE",      "emoji 🍊 jam",  "New chat",
                              "  padded  ",    "100%",         "under_score_s", "Tab\there"};
  // Pins the titles at 0, 5, 10 and 15, so the store's order differs from the order of creation.
  for (qsizetype i = 0; i < titles.size(); ++i) chat(titles[i], i % 5 == 0);
  const std::vector<ChatRow> all = db->chats(user_id);
  const QStringList searches = {"",        "kumquat", "KUMQUAT", "küm", "KÜM",   "%",
                                "50%",     "_",       "a_b",     "5_0", "%off",  "straße",
                                "STRASSE", "ß",       "🍊",       "🍊 j", " jam ", "t%t",
                                "\t",      "x",       "%%",      "_%_", "new chat"};
  for (const QString& search : searches) {
    QStringList expected;
    // The expected list is the store's own answer, not written out by hand. Filtering keeps the
    // order of the full list, so one comparison covers both the matches and their order.
    for (const ChatRow& row : db->chats(user_id, search)) expected << row.id;
    const TitleSearch filter(search);
    QStringList listed;
    for (const ChatRow& row : all) {
      if (filter.matches(TitleSearch::fold(row.title))) listed << row.id;
    }
    EXPECT_EQ(listed, expected) << "search \"" << search.toStdString() << "\"";
  }
}

TEST_F(ChatListSearchTest, TheListsOrderIsTheStoresPinnedThenChangedThenNewest) {
  // Many chats within the same second: the tie goes to the newest made.
  std::vector<QString> ids;
  // Pins chats 1, 5 and 9; chat 7 joins them below.
  for (int i = 0; i < 12; ++i) ids.push_back(chat(QStringLiteral("Chat %1").arg(i), i % 4 == 1));
  db->add_message(ids[3], "user", "touched");
  db->update_chat(ids[7], {{"pinned", true}});
  std::vector<ChatRow> shuffled = db->chats(user_id);
  // Reversed so that the sort has work to do. As it is stable, chats that listed_before wrongly
  // held equal would stay in reverse and fail the comparison.
  std::reverse(shuffled.begin(), shuffled.end());
  std::stable_sort(shuffled.begin(), shuffled.end(), [](const ChatRow& a, const ChatRow& b) {
    return listed_before({a.pinned, a.updated_at, a.rowid}, {b.pinned, b.updated_at, b.rowid});
  });
  QStringList sorted;
  for (const ChatRow& row : shuffled) sorted << row.id;
  QStringList stored;
  for (const ChatRow& row : db->chats(user_id)) stored << row.id;
  EXPECT_EQ(sorted, stored);
  EXPECT_NE(db->chat(ids[0])->rowid, 0);
  // Chat 0 is unpinned, untouched and the first made, so it must come last; the single read and
  // the list must give the same rowid.
  EXPECT_EQ(db->chat(ids[0])->rowid, db->chats(user_id).back().rowid);
}

TEST_F(ChatListSearchTest, OnlyTheNewestTextsResultsAreHandedBack) {
  const QString alpha = chat("One");
  db->add_message(alpha, "user", "alphabet soup");
  const QString beta = chat("Two");
  db->add_message(beta, "user", "betamax tapes");
  ChatSearch search(path, user_id);
  QStringList found;
  std::vector<MessageMatch> last;
  QObject::connect(&search, &ChatSearch::found, [&](const QString& text, const auto& matches) {
    found << text;
    last = matches;
  });

  // "alpha" is being searched when "beta" is typed: the worker's first search waits for the
  // file, which another connection holds for writing, so its results come after "beta".
  RawDb other = raw();
  // IMMEDIATE takes the write lock at once, without waiting for a first write, and holds it until
  // the COMMIT below.
  other.exec("BEGIN IMMEDIATE");
  search.set_text("alpha");
  // A search counts as pending from the moment the text is set, through the pause, until its
  // results are in.
  EXPECT_TRUE(search.pending());
  run_for(ChatSearch::PAUSE_MS + 60);
  EXPECT_TRUE(found.isEmpty());
  search.set_text("beta");
  // The second pause also runs out while the file is held, so "beta" is due before "alpha" can
  // have finished.
  run_for(ChatSearch::PAUSE_MS + 60);
  other.exec("COMMIT");
  ASSERT_TRUE(run_until([&] { return !search.pending(); }));
  // Leaves time for late results of "alpha", which would show up as a second entry in found.
  run_for(100);
  EXPECT_EQ(found, QStringList{"beta"});
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].chat_id, beta);

  // Keys faster than the pause: one search, for the last text.
  found.clear();
  for (const char* text : {"al", "alp", "alph", "alpha", "alphab"}) {
    search.set_text(QString::fromLatin1(text));
    // Each text comes about 10 ms after the one before, well inside the pause, so the pause starts
    // over each time.
    run_for(10);
  }
  ASSERT_TRUE(run_until([&] { return !search.pending(); }));
  run_for(100);
  EXPECT_EQ(found, QStringList{"alphab"});

  // Short texts search no messages.
  found.clear();
  search.set_text("al");
  // Two letters start no search, so nothing may be left pending either.
  EXPECT_FALSE(search.pending());
  run_for(ChatSearch::PAUSE_MS + 100);
  EXPECT_TRUE(found.isEmpty());
}

TEST_F(ChatListSearchTest, WhileMessageSearchIsUnavailableNothingIsSearched) {
  const QString id = chat("One");
  db->add_message(id, "user", "alphabet soup");
  ChatSearch search(path, user_id);
  QStringList found;
  QObject::connect(&search, &ChatSearch::found,
                   [&](const QString& text, const auto&) { found << text; });
  search.set_message_search_available(false);
  EXPECT_FALSE(search.message_search_available());
  search.set_text("alphabet");
  EXPECT_FALSE(search.pending());
  run_for(ChatSearch::PAUSE_MS + 200);
  EXPECT_TRUE(found.isEmpty());
  // Available again: the text in the field is searched.
  search.set_message_search_available(true);
  // No new set_text is needed: the text given while search was off was kept.
  EXPECT_TRUE(search.pending());
  ASSERT_TRUE(run_until([&] { return !search.pending(); }));
  EXPECT_EQ(found, QStringList{"alphabet"});
}

TEST_F(ChatListSearchTest, AStoreThatCannotBeOpenedEndsTheSearchWithNoMatches) {
  ChatSearch search(dir.path(), user_id);  // a folder, not a store file
  int found = 0;
  // Starts at a count the search cannot give here, so the 0 below must come from the signal.
  std::size_t matches = 99;
  QObject::connect(&search, &ChatSearch::found, [&](const QString&, const auto& list) {
    ++found;
    matches = list.size();
  });
  search.set_text("alphabet");
  // A failed opening must still end the pending state, or whoever waits for the results would wait
  // forever.
  ASSERT_TRUE(run_until([&] { return !search.pending(); }));
  EXPECT_EQ(found, 1);
  EXPECT_EQ(matches, 0u);
}

}  // namespace
}  // namespace pellora::client::testing
