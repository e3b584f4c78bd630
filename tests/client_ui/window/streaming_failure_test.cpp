// A failed answer: the error card in place of the live card, or the text that arrived kept with
// a note; nothing charged without "done"; and
// Retry sending the same request again (attachments, regeneration) or nothing while busy; and
// an answer the local store refuses to keep, which stays on screen and is still paid for.
#include "client/ui/cards/interrupted_note.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/streaming_fixture.h"

namespace pellora::client::testing {
namespace {

class FailureTest : public StreamingTest {
 protected:
  QList<MessageWidget*> error_cards() const {
    QList<MessageWidget*> out;
    for (MessageWidget* card : cards()) {
      if (card->is_error()) out.append(card);
    }
    return out;
  }
};

// Every way an upstream answer can break after text has arrived keeps that text: stored as the
// answer with a note naming the failure and a Retry beside it, and nothing charged.
TEST_F(FailureTest, FailureAfterPartialTextKeepsTheTextWithANote) {
  struct Case {
    const char* name;
    StreamEnd end;
  };
  const std::vector<Case> cases = {
      {"error event", StreamEnd::error_event},
      {"response.failed", StreamEnd::response_failed},
      {"connection dropped mid-event", StreamEnd::close_mid_event},
  };
  open_window();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window->new_chat();
    fake.push(Reply::stream({.deltas = {"Half an ", "answer"}, .end = c.end}));
    const double before = balance();
    send("Tell me");
    ASSERT_TRUE(wait_idle());

    const QString chat_id = *test_seam(window).current_chat_id();
    EXPECT_EQ(stored_contents(chat_id), (QStringList{"user:Tell me", "assistant:Half an answer"}));
    const QString reason = interruption_of(store->messages(chat_id)[1]);
    EXPECT_TRUE(reason.startsWith("AI request failed (")) << reason.toStdString();
    const QList<MessageWidget*> shown = cards();
    ASSERT_EQ(shown.size(), 2);
    MessageWidget* kept = shown[1];
    EXPECT_FALSE(kept->is_error());
    EXPECT_EQ(kept->message_id(), store->messages(chat_id)[1].id);
    EXPECT_EQ(kept->content(), "Half an answer");
    ASSERT_NE(kept->copy_button(), nullptr);
    const QList<InterruptedNote*> notes = kept->findChildren<InterruptedNote*>();
    ASSERT_EQ(notes.size(), 1);
    // The fixed sentence, then the upstream's reason on a line of its own.
    const QString fixed = reason.section('\n', 0, 0);
    const QString detail = reason.section('\n', 1);
    ASSERT_TRUE(fixed.endsWith("."));  // one full stop, not two
    EXPECT_FALSE(detail.isEmpty());
    EXPECT_EQ(notes[0]->label()->text(), "The answer was interrupted: " + fixed + "\n" + detail);
    EXPECT_TRUE(notes[0]->retry_button()->isVisible());
    EXPECT_DOUBLE_EQ(balance(), before);
    EXPECT_FALSE(test_seam(window).busy());
    EXPECT_TRUE(test_seam(window).stop_button()->isHidden());

    // The chat opened again shows the same text and note.
    window->load_chat(chat_id);
    settle();
    ASSERT_EQ(cards().size(), 2);
    cards()[1]->ensure_built();
    EXPECT_EQ(cards()[1]->findChildren<InterruptedNote*>().size(), 1);
  }
}

// The note's Retry asks again and the whole answer becomes the card's second variant.
TEST_F(FailureTest, RetryOnTheNoteMakesANewVariant) {
  fake.push(Reply::stream({.deltas = {"Half"}, .end = StreamEnd::error_event}));
  fake.push(Reply::stream({.deltas = {"Whole answer"}}));
  open_window();
  send("Tell me");
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(cards().size(), 2);
  const QList<InterruptedNote*> notes = cards()[1]->findChildren<InterruptedNote*>();
  ASSERT_EQ(notes.size(), 1);
  notes[0]->retry_button()->click();
  ASSERT_TRUE(wait_idle());
  const QString chat_id = *test_seam(window).current_chat_id();
  const auto rows = store->messages(chat_id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].variants, (QStringList{"Half", "Whole answer"}));
  EXPECT_EQ(rows[1].active_variant, 1);
  EXPECT_EQ(interruption_of(rows[1]), "");
  // The retried request saw the question, not the broken answer.
  EXPECT_EQ(upstream_request(1).find("Half"), std::string::npos) << upstream_request(1);
  ASSERT_EQ(cards().size(), 2);
  cards()[1]->ensure_built();
  EXPECT_TRUE(cards()[1]->findChildren<InterruptedNote*>().isEmpty());
  EXPECT_EQ(cards()[1]->variant_label()->text(), "2 / 2");
}

TEST_F(FailureTest, BackendRefusalBecomesAnErrorCardWithItsDetail) {
  open_window();
  test_seam(window).settings()["backend_url"] =
      test_seam(window).settings()["backend_url"] + "/missing-prefix";
  send("Anyone there?");
  ASSERT_TRUE(wait_idle());
  const QList<MessageWidget*> errors = error_cards();
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(errors[0]->content().startsWith("Backend error 404: "))
      << errors[0]->content().toStdString();
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(FailureTest, RetryAfterAFailedFirstAnswerResendsTheAttachments) {
  const QString path = dir.filePath("figures.csv");
  {
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("a,b\n1,2\n");
  }
  fake.push(Reply::stream({.deltas = {}, .end = StreamEnd::error_event}));
  fake.push(Reply::stream({.deltas = {"The sum is 3."}}));
  open_window();
  DialogSeam::answer_files({path});
  test_seam(window).attach_button()->click();
  send("Add the columns");
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(error_cards().size(), 1);
  EXPECT_TRUE(test_seam(window).pending_attachments().isEmpty());

  error_cards()[0]->retry_button()->click();
  EXPECT_TRUE(test_seam(window).busy());
  ASSERT_TRUE(test_seam(window).current_stream());
  EXPECT_EQ(test_seam(window).current_stream()->payload().value("attachments").toArray().size(), 1);
  ASSERT_TRUE(wait_idle());

  const QString chat_id = *test_seam(window).current_chat_id();
  EXPECT_EQ(stored_contents(chat_id),
            (QStringList{"user:Add the columns", "assistant:The sum is 3."}));
  EXPECT_TRUE(error_cards().isEmpty());
  ASSERT_EQ(fake.request_count(), 2u);
  const std::string base64 = QByteArray("a,b\n1,2\n").toBase64().toStdString();
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(upstream_request(i).find(base64), std::string::npos) << upstream_request(i);
    EXPECT_NE(upstream_request(i).find("figures.csv"), std::string::npos);
  }
}

// An answer that broke off after text arrived: the note's Retry sends the same files again.
TEST_F(FailureTest, RetryOnTheNoteOfAFirstAnswerResendsTheAttachments) {
  const QString path = dir.filePath("figures.csv");
  {
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("a,b\n1,2\n");
  }
  fake.push(Reply::stream({.deltas = {"Looking"}, .end = StreamEnd::error_event}));
  fake.push(Reply::stream({.deltas = {"The sum is 3."}}));
  open_window();
  DialogSeam::answer_files({path});
  test_seam(window).attach_button()->click();
  send("Add the columns");
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(cards().size(), 2);
  const QList<InterruptedNote*> notes = cards()[1]->findChildren<InterruptedNote*>();
  ASSERT_EQ(notes.size(), 1);
  notes[0]->retry_button()->click();
  ASSERT_TRUE(wait_idle());
  const QString chat_id = *test_seam(window).current_chat_id();
  const auto rows = store->messages(chat_id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].variants, (QStringList{"Looking", "The sum is 3."}));
  ASSERT_EQ(fake.request_count(), 2u);
  const std::string base64 = QByteArray("a,b\n1,2\n").toBase64().toStdString();
  EXPECT_NE(upstream_request(1).find(base64), std::string::npos) << upstream_request(1);
}

TEST_F(FailureTest, RetryAfterAFailedRegenerationMakesANewVariant) {
  const QString chat_id = chat_with({"Question", "First answer"});
  fake.push(Reply::stream({.deltas = {}, .end = StreamEnd::error_event}));
  fake.push(Reply::stream({.deltas = {"Second answer"}}));
  open_window();
  window->load_chat(chat_id);
  const QString answer_id = store->messages(chat_id)[1].id;
  cards()[1]->regenerate_button()->click();
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(error_cards().size(), 1);
  EXPECT_EQ(store->message(answer_id)->variants, QStringList{"First answer"});

  error_cards()[0]->retry_button()->click();
  ASSERT_TRUE(wait_idle());
  const auto row = store->message(answer_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->variants, (QStringList{"First answer", "Second answer"}));
  EXPECT_EQ(row->active_variant, 1);
  EXPECT_EQ(store->messages(chat_id).size(), 2u);
  // The retried request saw the conversation as it stood before the answer.
  EXPECT_EQ(upstream_request(1).find("First answer"), std::string::npos) << upstream_request(1);
  EXPECT_NE(upstream_request(1).find("Question"), std::string::npos);
  ASSERT_EQ(cards().size(), 2);
  EXPECT_EQ(cards()[1]->variant_label()->text(), "2 / 2");
}

TEST_F(FailureTest, RetryWhileAnotherAnswerRunsRemovesTheCardAndStartsNothing) {
  fake.push(Reply::stream({.deltas = {}, .end = StreamEnd::error_event}));
  fake.push(Reply::stream({.deltas = {}, .end = StreamEnd::error_event}));
  fake.push(stalled({"Busy"}));
  open_window();
  send("One");
  ASSERT_TRUE(wait_idle());
  send("Two");
  ASSERT_TRUE(wait_idle());
  QList<MessageWidget*> errors = error_cards();
  ASSERT_EQ(errors.size(), 2);

  errors[0]->retry_button()->click();
  ASSERT_TRUE(test_seam(window).busy());
  ASSERT_TRUE(wait_until([&] { return test_seam(window).stream_text() == "Busy"; }));
  errors[1]->retry_button()->click();
  settle();
  EXPECT_TRUE(error_cards().isEmpty());
  EXPECT_EQ(fake.request_count(), 3u);
  window->stop_stream();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(stored_contents(*test_seam(window).current_chat_id()),
            (QStringList{"user:One", "user:Two", "assistant:Busy"}));
}

// The backend has priced a finished answer whether or not the store can keep it: a store that
// refuses the answer (a full disk, say) shows a warning, leaves the text on screen and still
// takes the credits off the balance.
TEST_F(FailureTest, AnAnswerTheStoreRefusesStaysOnScreenAndIsStillPaidFor) {
  struct Case {
    const char* name;
    bool regenerate;
    const char* refusal;  // a trigger that makes the store's write fail
  };
  const std::vector<Case> cases = {
      {"new answer", false,
       "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.role = 'assistant' "
       "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"},
      {"new variant", true,
       "CREATE TRIGGER refuse BEFORE UPDATE ON messages "
       "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"},
  };
  open_window();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString chat_id = chat_with({"Question", "First answer"});
    window->load_chat(chat_id);
    settle();
    const QStringList before_rows = stored_contents(chat_id);
    const double before = balance();
    DialogSeam::clear();
    fake.push(Reply::stream({.deltas = {"Kept ", "on screen"}}));
    exec_sql(dir.filePath("pellora.db"), c.refusal);
    if (c.regenerate) {
      window->regenerate_message(store->messages(chat_id)[1].id);
    } else {
      send("Follow-up");
    }
    ASSERT_TRUE(test_seam(window).busy());
    QSignalSpy done(test_seam(window).current_stream().data(), &StreamRequestThread::completed);
    ASSERT_TRUE(wait_idle());
    exec_sql(dir.filePath("pellora.db"), "DROP TRIGGER refuse;");

    ASSERT_EQ(done.size(), 1);
    const double credits = done[0][0].toJsonObject().value("credits_used").toDouble();
    EXPECT_GT(credits, 0.0);
    EXPECT_DOUBLE_EQ(balance(), before - credits);
    EXPECT_EQ(test_seam(window).credit_label()->text(), format_credits(balance()) + " Credits");
    const DialogRecord warning = DialogSeam::last(DialogKind::Warning);
    EXPECT_EQ(warning.title, "Pellora");
    EXPECT_FALSE(warning.text.isEmpty());
    // Nothing of the answer was stored; its text stays readable in the finished live card.
    QStringList expected_rows = before_rows;
    if (!c.regenerate) expected_rows << "user:Follow-up";
    EXPECT_EQ(stored_contents(chat_id), expected_rows);
    const QList<MessageWidget*> shown = cards();
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_TRUE(shown.last()->message_id().isEmpty());
    EXPECT_EQ(shown.last()->content(), "Kept on screen");
    EXPECT_FALSE(shown.last()->is_loading());
    EXPECT_FALSE(test_seam(window).busy());
    EXPECT_TRUE(test_seam(window).send_button()->isEnabled());
  }
}

}  // namespace
}  // namespace pellora::client::testing
