// An answer streaming into a chat too long to show whole: the view follows it at the end; a
// reader who goes up to the chat's first messages stays there while it ends; "Jump to latest"
// brings back the newest page with the stored answer last.
#include <QScrollArea>
#include <QScrollBar>

#include "client/ui/widgets/jump_to_latest_button.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/streaming_fixture.h"

namespace pellora::client::testing {
namespace {

class PagedStreamingTest : public StreamingTest {
 protected:
  QScrollBar* bar() const { return test_seam(window).scroll()->verticalScrollBar(); }
  bool at_bottom() const { return bar()->value() == bar()->maximum(); }
  bool complete() const { return test_seam(window)._saved_messages_complete(); }
};

TEST_F(PagedStreamingTest, AnAnswerEndsAtTheEndWhileTheReaderStaysAtTheStart) {
  const QString id = store->create_chat(user_id, "gpt-5.4-mini", false);
  store->in_one_transaction([&] {
    for (int i = 0; i < 1500; ++i) {
      store->add_message(id, i % 2 ? "assistant" : "user", QStringLiteral("message %1").arg(i));
    }
  });
  std::vector<std::string> deltas;
  for (int i = 0; i < 40; ++i) deltas.push_back("Line " + std::to_string(i) + " of the answer.\n");
  fake.push(Reply::stream({.deltas = deltas, .hold_after_deltas = 20}));
  open_window();
  window->resize(1000, 700);
  window->load_chat(id);
  ASSERT_TRUE(wait_until([&] { return complete() && at_bottom(); }));

  send("Tell me more");
  ASSERT_TRUE(wait_until([&] { return test_seam(window).stream_text().count('\n') >= 20; }));
  ASSERT_TRUE(wait_until([&] { return test_seam(window).stream_widget() && at_bottom(); }));
  EXPECT_EQ(cards().last(), test_seam(window).stream_widget().data());
  EXPECT_EQ(cards()[cards().size() - 2]->content(), "Tell me more");
  EXPECT_EQ(cards()[cards().size() - 3]->content(), "message 1499");

  // Up to the very first message, while the answer is still arriving.
  ASSERT_TRUE(wait_until([&] { return test_seam(window)._bottom_scrolls_queued() == 0; }));
  bar()->setValue(0);
  ASSERT_TRUE(wait_until([&] { return complete(); }));
  ASSERT_EQ(cards().first()->content(), "message 0");
  EXPECT_TRUE(test_seam(window).jump_to_latest_button()->isVisible());
  QPointer<MessageWidget> first = cards().first();
  const int place = first->y() - bar()->value();

  fake.release_stalls();
  ASSERT_TRUE(wait_idle());
  settle(10);
  // The scrolls the ending answer asked for keep the reader's place; a person reads on after them.
  ASSERT_TRUE(wait_until([&] {
    return complete() && test_seam(window)._bottom_scrolls_queued() == 0 &&
           test_seam(window)._held_scrolls() == 0;
  }));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->y() - bar()->value(), place) << "the reader stays at the chat's start";
  EXPECT_TRUE(test_seam(window).jump_to_latest_button()->isVisible());
  const std::vector<MessageRow> stored = store->messages_before(id, std::nullopt, 2);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].content, "Tell me more");
  EXPECT_TRUE(stored[1].content.startsWith("Line 0 of the answer."));

  test_seam(window).jump_to_latest_button()->click();
  ASSERT_TRUE(wait_until([&] { return complete() && at_bottom(); }))
      << bar()->value() << "/" << bar()->maximum() << " complete " << complete() << " first "
      << cards().first()->content().toStdString() << " last "
      << cards().last()->content().left(20).toStdString() << " cards " << cards().size();
  const QList<MessageWidget*> shown = cards();
  ASSERT_GE(shown.size(), 3);
  EXPECT_EQ(shown.last()->message_id(), stored[1].id);
  EXPECT_EQ(shown[shown.size() - 2]->content(), "Tell me more");
  EXPECT_EQ(shown[shown.size() - 3]->content(), "message 1499");
  for (int i = 1; i + 2 < shown.size(); ++i) {
    EXPECT_EQ(shown[i]->content().mid(8).toInt(), shown[i - 1]->content().mid(8).toInt() + 1)
        << "card " << i;
  }
  EXPECT_TRUE(test_seam(window).jump_to_latest_button()->isHidden());
}

}  // namespace
}  // namespace pellora::client::testing
