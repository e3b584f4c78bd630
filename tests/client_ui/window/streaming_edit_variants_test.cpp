// The actions of stored cards: editing a sent message (the rest of the chat goes and it is
// answered again), regenerating an answer into a new variant, and paging through variants;
// none of them acts while an answer streams.
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/streaming_fixture.h"

namespace pellora::client::testing {
namespace {

// The tests fill a chat with alternating questions and answers, load it, and press the buttons of
// its cards. Upstream replies and dialog answers are queued before the click that uses them. The
// store is the measure of what happened, and the upstream requests show which messages were sent
// again. Where an action has changed the chat, the cards are fetched anew with cards(), as earlier
// pointers may no longer be the ones shown.
class EditVariantsTest : public StreamingTest {};

TEST_F(EditVariantsTest, EditInTheMiddleTrimsTheRestAndAnswersAgain) {
  const QString chat_id =
      chat_with({"first question", "first answer", "second question", "second answer"});
  fake.push(Reply::stream({.deltas = {"fresh ", "answer"}}));
  open_window();
  window->load_chat(chat_id);
  ASSERT_EQ(cards().size(), 4);

  // The blanks and the line break at the ends are trimmed, so "edited question" is what gets
  // stored and sent.
  DialogSeam::answer_multiline_text("  edited question \n");
  // Card 0 is the first of four messages, so the three after it have to go.
  cards()[0]->edit_button()->click();
  const DialogRecord asked = DialogSeam::last(DialogKind::MultiLineText);
  EXPECT_EQ(asked.title, "Edit message");
  EXPECT_EQ(asked.label, "Message");
  // The dialog starts from the stored text, so the user edits the message and does not retype it.
  EXPECT_EQ(asked.value, "first question");
  ASSERT_TRUE(test_seam(window).busy());
  ASSERT_TRUE(test_seam(window).current_stream());
  // Only the edited question is left to send: the trimming comes before the request is put
  // together.
  EXPECT_EQ(test_seam(window).current_stream()->payload().value("messages").toArray().size(), 1);
  ASSERT_TRUE(wait_idle());

  EXPECT_EQ(stored_contents(chat_id),
            (QStringList{"user:edited question", "assistant:fresh answer"}));
  const std::string sent = upstream_request(0);
  EXPECT_NE(sent.find("edited question"), std::string::npos) << sent;
  // What was trimmed from the chat must not reach the upstream either, where it would still shape
  // the new answer.
  for (const char* gone : {"first answer", "second question", "second answer"}) {
    EXPECT_EQ(sent.find(gone), std::string::npos) << gone;
  }
  ASSERT_EQ(cards().size(), 2);
  EXPECT_EQ(cards()[1]->content(), "fresh answer");
}

// Edits that change nothing: no store write, no request.
TEST_F(EditVariantsTest, EditsThatChangeNothingAreIgnored) {
  struct Case {
    const char* name;
    QString text;
    bool accepted;
  };
  // The last case differs from the stored text only by outer blanks: trimmed, "  the question  "
  // equals it, so the answer below must not be thrown away.
  const std::vector<Case> cases = {
      {"cancelled", "something else", false},
      {"blank", " \n\t ", true},
      {"only blanks added at the ends", "  the question  ", true},
  };
  const QString chat_id = chat_with({"the question", "the answer"});
  open_window();
  window->load_chat(chat_id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialogSeam::answer_multiline_text(c.text, c.accepted);
    cards()[0]->edit_button()->click();
    settle();
    EXPECT_FALSE(test_seam(window).busy());
    EXPECT_EQ(stored_contents(chat_id), (QStringList{"user:the question", "assistant:the answer"}));
  }
  // No queued answer is left over, so each click did open the dialog; the edits were dropped after
  // asking, not before.
  EXPECT_EQ(DialogSeam::pending_answers(), 0);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(EditVariantsTest, RegenerateMakesTheNewestActiveVariantWithThePager) {
  const QString chat_id =
      chat_with({"question one", "answer one", "question two", "original answer"});
  fake.push(Reply::stream(
      {.deltas = {"better answer"}, .citations = {{"Doc", "https://example.com/doc"}}}));
  open_window();
  window->load_chat(chat_id);
  // Index 3 is the second answer. Its id is kept to show that regenerating changes this row and
  // does not add another.
  const MessageRow before = store->messages(chat_id)[3];
  ASSERT_EQ(cards()[3]->previous_variant_button(), nullptr) << "one variant: no arrows";
  cards()[3]->regenerate_button()->click();
  ASSERT_TRUE(test_seam(window).busy());
  EXPECT_EQ(cards().last(), test_seam(window).stream_widget().data()) << "live card at the end";
  // Three of the four messages go out: both questions and the first answer. The answer being
  // replaced is left out, so the model does not see it.
  EXPECT_EQ(test_seam(window).current_stream()->payload().value("messages").toArray().size(), 3);
  ASSERT_TRUE(wait_idle());

  const auto row = store->message(before.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->variants, (QStringList{"original answer", "better answer"}));
  // The index counts from 0 while the card counts from 1: active variant 1 of two reads "2 / 2",
  // and there is no next one to go to.
  EXPECT_EQ(row->active_variant, 1);
  EXPECT_EQ(row->content, "better answer");
  ASSERT_EQ(row->sources.size(), 1);
  EXPECT_EQ(store->messages(chat_id).size(), 4u);
  EXPECT_EQ(upstream_request(0).find("original answer"), std::string::npos);

  const QList<MessageWidget*> shown = cards();
  ASSERT_EQ(shown.size(), 4);
  MessageWidget* card = shown[3];
  EXPECT_EQ(card->message_id(), before.id);
  EXPECT_EQ(card->content(), "better answer");
  EXPECT_EQ(card->variant_label()->text(), "2 / 2");
  EXPECT_TRUE(card->previous_variant_button()->isEnabled());
  EXPECT_FALSE(card->next_variant_button()->isEnabled());

  // Back to the first variant: the card and every later request show it.
  card->previous_variant_button()->click();
  settle();
  // The row's content follows the active variant; the better answer is still there as the second
  // one.
  EXPECT_EQ(store->message(before.id)->content, "original answer");
  ASSERT_EQ(cards().size(), 4);
  EXPECT_EQ(cards()[3]->variant_label()->text(), "1 / 2");
  EXPECT_FALSE(cards()[3]->previous_variant_button()->isEnabled());
  EXPECT_EQ(cards()[3]->content(), "original answer");
}

// Only a stored assistant message can be regenerated. A user's message and an id the store doesn't
// know are ignored, and editing an unknown id ends before any dialog opens.
TEST_F(EditVariantsTest, RegenerateIgnoresMissingAndUserMessages) {
  const QString chat_id = chat_with({"question", "answer"});
  open_window();
  window->load_chat(chat_id);
  window->regenerate_message(store->messages(chat_id)[0].id);
  window->regenerate_message("00000000-0000-4000-9000-000000000000");
  window->edit_message("00000000-0000-4000-9000-000000000000");
  settle();
  EXPECT_FALSE(test_seam(window).busy());
  EXPECT_EQ(DialogSeam::count(DialogKind::MultiLineText), 0);
  EXPECT_EQ(fake.request_count(), 0u);
}

// While an answer streams, the arrows, Edit and Regenerate of stored cards do nothing.
TEST_F(EditVariantsTest, CardActionsDoNothingWhileStreaming) {
  const QString chat_id = chat_with({"question", "answer A"});
  const QString answer_id = store->messages(chat_id)[1].id;
  // The added variant becomes the active one, so index 1 is the state that each blocked action
  // below has to leave alone.
  store->add_variant(answer_id, "answer B", "gpt-5.4", {});
  fake.push(stalled({"streaming"}));
  open_window();
  window->load_chat(chat_id);
  send("follow-up");
  // Waiting for the text makes sure that the clicks fall in the middle of the stream.
  ASSERT_TRUE(wait_until([&] { return test_seam(window).stream_text() == "streaming"; }));

  const QList<MessageWidget*> shown = cards();
  ASSERT_GE(shown.size(), 3);
  // A click on a disabled button does nothing in Qt. The arrow must be enabled here, or the case
  // would pass without reaching the code that refuses it.
  ASSERT_TRUE(shown[1]->previous_variant_button()->isEnabled());
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const std::vector<Case> cases = {
      {"previous variant", [&] { shown[1]->previous_variant_button()->click(); }},
      {"regenerate", [&] { shown[1]->regenerate_button()->click(); }},
      {"edit", [&] { shown[0]->edit_button()->click(); }},  // no answer queued: must not ask
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    settle();
    EXPECT_EQ(store->message(answer_id)->active_variant, 1);
    EXPECT_EQ(store->message(answer_id)->variants.size(), 2);
    EXPECT_TRUE(test_seam(window).stream_widget());
  }
  EXPECT_EQ(DialogSeam::count(DialogKind::MultiLineText), 0);
  // The one request is the follow-up itself.
  EXPECT_EQ(fake.request_count(), 1u);

  window->stop_stream();
  ASSERT_TRUE(wait_idle());
  // The stream ends with its partial text stored, and the earlier answer still shows variant B.
  EXPECT_EQ(stored_contents(chat_id), (QStringList{"user:question", "assistant:answer B",
                                                   "user:follow-up", "assistant:streaming"}));
}

}  // namespace
}  // namespace pellora::client::testing
