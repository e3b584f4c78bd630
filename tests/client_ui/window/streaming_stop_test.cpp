// Stopping an answer, and what may happen to the window while one streams: the open chat
// deleted, the theme changed.
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/streaming_fixture.h"

namespace pellora::client::testing {
namespace {

// Drives the real window against the fake Responses API and interferes while an answer is on its
// way: by stopping it, deleting its chat or changing the theme. Each test queues a reply before it
// asks for an answer and waits until the text it needs is on screen before it acts. Store, cards
// and balance get their final check only after wait_idle(), because the window stays busy until
// the worker has ended.
class StopTest : public StreamingTest {};

// A stop before any text removes the live card; after some text the text is kept, without
// sources and without a charge.
TEST_F(StopTest, StopKeepsWhatArrivedOrRemovesTheEmptyLiveCard) {
  struct Case {
    const char* name;
    std::vector<std::string> deltas;
    QStringList stored_after;  // the chat's messages once the stop has completed
  };
  // Blanks are a case of their own: "  " and "\n" do reach the live card, yet the stop must treat
  // them like no text and store nothing.
  const std::vector<Case> cases = {
      {"before the first text", {}, {"user:Question"}},
      {"after blanks only", {"  ", "\n"}, {"user:Question"}},
      {"after some text", {"Partial ", "answer"}, {"user:Question", "assistant:Partial answer"}},
  };
  open_window();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One window serves all cases, so a new chat keeps an earlier case's messages out of
    // stored_contents().
    window->new_chat();
    fake.push(Reply::stream({.deltas = c.deltas,
                             .citations = {{"Never", "https://example.com/never"}},
                             .end = StreamEnd::stall}));
    // The fake counts requests across all cases, so the wait below is relative to this number.
    const std::size_t requests = fake.request_count();
    const double before = balance();
    send("Question");
    const QString expected_text =
        QString::fromStdString(std::accumulate(c.deltas.begin(), c.deltas.end(), std::string()));
    // Without deltas the expected text is empty and the text comparison below proves nothing about
    // progress; this wait makes sure the request has gone out before the stop.
    ASSERT_TRUE(fake.wait_for_requests(requests + 1));
    // All deltas must be on screen before the stop; a click after "Partial " alone would store a
    // shorter text than the case expects.
    ASSERT_TRUE(wait_until([&] {
      return test_seam(window).stream_widget() &&
             !test_seam(window).stream_widget()->is_loading() &&
             test_seam(window).stream_text() == expected_text;
    }));
    test_seam(window).stop_button()->click();
    EXPECT_TRUE(test_seam(window).busy()) << "busy until the worker reports";
    ASSERT_TRUE(wait_idle());

    const QString chat_id = *test_seam(window).current_chat_id();
    EXPECT_EQ(stored_contents(chat_id), c.stored_after);
    for (const MessageRow& row : store->messages(chat_id)) {
      // Only the third case stores an assistant row, so sources and model are checked there alone.
      if (row.role != "assistant") continue;
      EXPECT_TRUE(row.sources.isEmpty());
      EXPECT_EQ(row.model, "gpt-5.4-mini");
    }
    ASSERT_EQ(cards().size(), c.stored_after.size());
    // A card with a message id stands for a stored row, so a leftover live card would show up
    // here.
    for (MessageWidget* card : cards()) EXPECT_FALSE(card->message_id().isEmpty());
    EXPECT_DOUBLE_EQ(balance(), before);
    EXPECT_TRUE(test_seam(window).stop_button()->isHidden());
    EXPECT_TRUE(test_seam(window).send_button()->isEnabled());
  }
}

TEST_F(StopTest, StoppedRegenerationBecomesTheNewActiveVariant) {
  const QString chat_id = chat_with({"Question", "Old answer"});
  open_window();
  window->load_chat(chat_id);
  // The id is taken before regenerating, so the same row can be read again afterwards: the stopped
  // text must join it as a variant, not as a third message.
  const QString answer_id = store->messages(chat_id)[1].id;
  fake.push(stalled({"New but ", "cut"}));
  const double before = balance();
  cards()[1]->regenerate_button()->click();
  ASSERT_TRUE(wait_until([&] { return test_seam(window).stream_text() == "New but cut"; }));
  window->stop_stream();
  ASSERT_TRUE(wait_idle());

  const auto row = store->message(answer_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->variants, (QStringList{"Old answer", "New but cut"}));
  // The index counts from 0, so 1 selects "New but cut"; the card's label counts from 1 and shows
  // "2 / 2".
  EXPECT_EQ(row->active_variant, 1);
  EXPECT_EQ(row->content, "New but cut");
  EXPECT_TRUE(row->sources.isEmpty());
  EXPECT_EQ(store->messages(chat_id).size(), 2u);
  EXPECT_DOUBLE_EQ(balance(), before);
  ASSERT_EQ(cards().size(), 2);
  EXPECT_EQ(cards()[1]->variant_label()->text(), "2 / 2");
}

TEST_F(StopTest, StopWithNothingRunningAndTwiceChangesNothing) {
  open_window();
  window->stop_stream();  // nothing runs: no effect
  EXPECT_FALSE(test_seam(window).busy());
  fake.push(stalled({"Some"}));
  send("Question");
  ASSERT_TRUE(wait_until([&] { return test_seam(window).stream_text() == "Some"; }));
  window->stop_stream();
  // Follows the first stop with no wait in between; the partial answer must still be stored just
  // once.
  window->stop_stream();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(stored_contents(*test_seam(window).current_chat_id()),
            (QStringList{"user:Question", "assistant:Some"}));
  window->stop_stream();  // the worker has gone
  settle();
  EXPECT_FALSE(test_seam(window).busy());
}

TEST_F(StopTest, DeletingTheOpenChatWhileItStreamsStoresNothingButDeducts) {
  // Held after the first delta, so the chat is deleted while the answer is still on its way.
  fake.push(Reply::stream({.deltas = {"One ", "two ", "three"}, .hold_after_deltas = 1}));
  open_window();
  const double before = balance();
  send("Count for me");
  // Kept now, because the window has no current chat once it is deleted.
  const QString chat_id = *test_seam(window).current_chat_id();
  // Attached while the worker still exists; its completed signal carries the credits that the
  // balance is checked against.
  QSignalSpy done(test_seam(window).current_stream().data(), &StreamRequestThread::completed);
  ASSERT_TRUE(wait_until([&] { return !test_seam(window).stream_text().isEmpty(); }));

  DialogSeam::answer_confirmation(true);
  test_seam(window)._chat_menu_action(chat_id, PelloraMainWindow::ChatMenuChoice::Delete);
  EXPECT_FALSE(test_seam(window).current_chat_id());
  EXPECT_EQ(test_seam(window).content_stack()->currentWidget(), test_seam(window).empty_page());
  // Deleting the chat does not end the stream: the answer runs on to completion and is charged.
  EXPECT_TRUE(test_seam(window).busy());

  fake.release_stalls();
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(done.size(), 1);
  const double credits = done[0][0].toJsonObject().value("credits_used").toDouble();
  // With zero credits the balance check below would pass even if nothing had been deducted.
  EXPECT_GT(credits, 0.0);
  EXPECT_FALSE(store->chat(chat_id));
  EXPECT_TRUE(store->messages(chat_id).empty());
  EXPECT_TRUE(store->chats(user_id).empty());
  EXPECT_DOUBLE_EQ(balance(), before - credits);
  EXPECT_EQ(test_seam(window).content_stack()->currentWidget(), test_seam(window).empty_page());
  EXPECT_TRUE(test_seam(window).send_button()->isEnabled());
}

TEST_F(StopTest, ThemeChangeWhileStreamingWaitsForTheAnswerThenRedraws) {
  // Held after the first delta, so the theme changes while the answer is still on its way.
  fake.push(Reply::stream({.deltas = {"Alpha ", "beta ", "gamma"}, .hold_after_deltas = 1}));
  open_window();
  // Makes sure that "light" is a real change.
  ASSERT_EQ(test_seam(window).settings().value("theme"), "dark");
  send("Greek letters");
  ASSERT_TRUE(wait_until([&] { return !test_seam(window).stream_text().isEmpty(); }));
  // A QPointer turns null when its widget is destroyed, so it reveals a redraw that replaced the
  // live card too early.
  const QPointer<MessageWidget> live = test_seam(window).stream_widget();

  test_seam(window).settings()["theme"] = "light";
  test_seam(window)._apply_theme();
  settle();
  // The live card survives and keeps growing.
  ASSERT_TRUE(live);
  EXPECT_EQ(test_seam(window).stream_widget().data(), live.data());
  fake.release_stalls();
  ASSERT_TRUE(wait_idle());

  const QString chat_id = *test_seam(window).current_chat_id();
  EXPECT_EQ(stored_contents(chat_id),
            (QStringList{"user:Greek letters", "assistant:Alpha beta gamma"}));
  // Fetched only now, since the delayed redraw replaces the cards once the answer has ended.
  const QList<MessageWidget*> shown = cards();
  ASSERT_EQ(shown.size(), 2);
  for (MessageWidget* card : shown) {
    EXPECT_FALSE(card->message_id().isEmpty());
    EXPECT_EQ(card->theme(), LIGHT) << "rebuilt in the new colours";
  }
}

}  // namespace
}  // namespace pellora::client::testing
