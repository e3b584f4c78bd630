// The duvizircation session end to end: the window, a real store, a real backend and the fake
// Responses API. Questions with and without choices, going back from a question and from the
// final prompt, restarting, copying and sending an edited final prompt.
#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <chrono>

#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/duvizircation_fixture.h"

namespace pellora::client::testing {
namespace {

using namespace std::chrono_literals;

const QString REQUEST = QStringLiteral("Help me choose a laptop.");

// Scripts n distinct open questions, "Question 1?" ... with topics topic_1 ...
void push_questions(FakeUpstream& fake, int from, int to) {
  for (int i = from; i <= to; ++i) {
    fake.push(Reply::output_text(
        question_step("topic_" + std::to_string(i), "Question " + std::to_string(i) + "?")));
  }
}

class DuvizircationSessionTest : public DuvizircationTest {
 protected:
  // Answers the live question card through its free-text field and waits for the next step.
  void answer(const QString& text) {
    ClarifyQuestionWidget* card = question_card();
    ASSERT_NE(card, nullptr) << described().join(" | ").toStdString();
    ASSERT_NE(card->answer_field(), nullptr);
    card->answer_field()->setText(text);
    card->submit_button()->click();
    ASSERT_TRUE(wait_idle());
  }
};

TEST_F(DuvizircationSessionTest, ChoicesAndFreeTextLeadToTheFinalPrompt) {
  open_window();
  // The chat answers with another model; the duvizirer always asks GPT-5.4 Mini.
  test_seam(window).model_combo()->setCurrentIndex(
      test_seam(window).model_combo()->findData("gpt-5.5"));
  test_seam(window).pending_attachments().append(
      Attachment{"/tmp/notes.txt", "notes.txt", "text/plain", "aGVsbG8=", 5});
  test_seam(window)._refresh_attachment_row();
  fake.push(Reply::output_text(question_step("purpose", "What will you use it for?",
                                             {{"A", "Travel writing"}, {"B", "Gaming"}}, false,
                                             "Use decides the weight."))
                .after(300ms));
  fake.push(Reply::output_text(question_step("budget", "What is your budget?", {}, false)));
  fake.push(Reply::output_text(final_step("Recommend a light laptop under 900 EUR.")));

  clarify("  " + REQUEST + "\n");

  // Waiting: the stored request, then the loading card; the composer is hidden.
  EXPECT_TRUE(test_seam(window).busy());
  EXPECT_TRUE(test_seam(window).duvizircation_active());
  EXPECT_FALSE(test_seam(window).composer_frame()->isVisible());
  EXPECT_FALSE(test_seam(window).send_button()->isEnabled());
  EXPECT_FALSE(test_seam(window).clarify_button()->isEnabled());
  EXPECT_FALSE(test_seam(window).stop_button()->isVisible());
  EXPECT_EQ(described(), QStringList({"stored user: " + REQUEST, "loading"}));
  auto* loading = qobject_cast<MessageWidget*>(conversation().last());
  ASSERT_NE(loading, nullptr);
  EXPECT_EQ(loading->header_label()->text(),
            QString::fromUtf8("Pellora AI  \u00B7  Duvizirer \u00B7 GPT-5.4 Mini"));
  EXPECT_TRUE(test_seam(window).pending_attachments().isEmpty());
  for (int i = 0; i < test_seam(window).attachment_row()->count(); ++i) {
    EXPECT_EQ(test_seam(window).attachment_row()->itemAt(i)->widget(), nullptr) << "a chip is left";
  }
  EXPECT_TRUE(test_seam(window).composer()->toPlainText().isEmpty());
  ASSERT_TRUE(wait_idle());

  // Asking, first question: choices only, no free text, no way back.
  ClarifyQuestionWidget* first = question_card();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->title_label()->text(),
            QString::fromUtf8("Clarifying question 1 \u00B7 up to 10"));
  EXPECT_EQ(first->question_label()->text(), "What will you use it for?");
  ASSERT_NE(first->reason_label(), nullptr);
  EXPECT_EQ(first->reason_label()->text(), "Use decides the weight.");
  ASSERT_EQ(first->choice_buttons().size(), 2);
  EXPECT_EQ(first->choice_buttons()[0]->text(), QString::fromUtf8("\u2610  Travel writing"));
  EXPECT_EQ(first->answer_field(), nullptr);
  EXPECT_EQ(first->back_button(), nullptr);
  EXPECT_FALSE(test_seam(window).busy());
  EXPECT_FALSE(test_seam(window).composer_frame()->isVisible());
  ASSERT_TRUE(test_seam(window).current_chat_id().has_value());
  EXPECT_EQ(store->chat(*test_seam(window).current_chat_id())->title, REQUEST);
  EXPECT_NE(qobject_cast<MessageWidget*>(conversation().first())->edit_button(), nullptr);

  // A choice sends its text, never its label.
  first->choice_buttons()[0]->click();
  EXPECT_EQ(described(), QStringList({"stored user: " + REQUEST,
                                      "recap: **Clarifying question:** What will you use it for?",
                                      "answer: Travel writing", "loading"}));
  ASSERT_TRUE(wait_idle());

  // Second question without options: the free-text row shows although allows_custom is false.
  ClarifyQuestionWidget* second = question_card();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->title_label()->text(),
            QString::fromUtf8("Clarifying question 2 \u00B7 up to 10"));
  ASSERT_NE(second->answer_field(), nullptr);
  EXPECT_NE(second->back_button(), nullptr);
  for (const QString& blank : {QString(), QStringLiteral("   ")}) {
    second->answer_field()->setText(blank);
    second->submit_button()->click();
    QTest::keyClick(second->answer_field(), Qt::Key_Return);
  }
  settle();
  EXPECT_EQ(backend->count("/clarify"), 2u);
  EXPECT_EQ(question_card(), second);
  second->answer_field()->setText("  900 EUR  ");
  QTest::keyClick(second->answer_field(), Qt::Key_Return);
  ASSERT_TRUE(wait_idle());

  // Final: the prompt card after the two answers.
  ASSERT_NE(final_card(), nullptr);
  EXPECT_EQ(
      described(),
      QStringList({"stored user: " + REQUEST,
                   "recap: **Clarifying question:** What will you use it for?",
                   "answer: Travel writing", "recap: **Clarifying question:** What is your budget?",
                   "answer: 900 EUR", "final: Recommend a light laptop under 900 EUR."}));
  EXPECT_EQ(test_seam(window).clarify_final_prompt(), "Recommend a light laptop under 900 EUR.");

  // Every step carried the trimmed request, every answer so far, GPT-5.4 Mini, no force_more.
  const auto calls = backend->exchanges("/clarify");
  ASSERT_EQ(calls.size(), 3u);
  for (const Exchange& call : calls) {
    EXPECT_EQ(call.request.value("original_question").toString(), REQUEST);
    EXPECT_EQ(call.request.value("model").toString(), "gpt-5.4-mini");
    EXPECT_EQ(call.request.value("force_more"), QJsonValue(false));
  }
  EXPECT_EQ(sent_answers(0), QStringList());
  EXPECT_EQ(sent_answers(1), QStringList({"What will you use it for?=Travel writing"}));
  EXPECT_EQ(sent_answers(2), QStringList({"What will you use it for?=Travel writing",
                                          "What is your budget?=900 EUR"}));
  const QJsonObject first_answer = calls[2].request.value("answers").toArray()[0].toObject();
  EXPECT_EQ(first_answer.value("topic").toString(), "purpose");
  EXPECT_EQ(first_answer.value("question_type").toString(), "categorical");
  for (const auto& upstream : fake.requests()) EXPECT_EQ(upstream["model"], "gpt-5.4-mini");
  // On the wire the members keep their order, the answer records' members too.
  std::vector<std::string> raw;
  for (const auto& exchange : backend->ServedBackend::exchanges()) {
    if (exchange.path == "/clarify") raw.push_back(exchange.body);
  }
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw[1],
            R"({"original_question": "Help me choose a laptop.", "answers": [{"question": )"
            R"("What will you use it for?", "answer": "Travel writing", "topic": "purpose", )"
            R"("question_type": "categorical"}], "force_more": false, "model": "gpt-5.4-mini"})");

  // Each step's credits came off the balance; only the request was stored.
  EXPECT_GT(step_price(), 0.0);
  EXPECT_NEAR(balance(), 1000.0 - 3 * step_price(), 1e-9);
  EXPECT_EQ(test_seam(window).credit_label()->text(), format_credits(balance()) + " Credits");
  EXPECT_EQ(stored_contents(*test_seam(window).current_chat_id()),
            QStringList({"user:" + REQUEST}));
}

TEST_F(DuvizircationSessionTest, PreviousQuestionFromTheThirdRebuildsTheFirstTwo) {
  open_window();
  fake.push(Reply::output_text(
      question_step("colour", "Which colour?", {{"A", "Silver"}, {"B", "Black"}}, true)));
  fake.push(Reply::output_text(
      question_step("size", "Which size?", {{"A", "13 inch"}, {"B", "15 inch"}}, false)));
  fake.push(Reply::output_text(question_step("budget", "What is your budget?")));
  clarify(REQUEST);
  ASSERT_TRUE(wait_idle());
  question_card()->choice_buttons()[1]->click();
  ASSERT_TRUE(wait_idle());
  question_card()->choice_buttons()[0]->click();
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(question_card()->question_label()->text(), "What is your budget?");
  ASSERT_NE(question_card()->back_button(), nullptr);

  question_card()->back_button()->click();
  settle();

  // Recap and answer of question 1, then question 2 live again with its choices; no request.
  EXPECT_EQ(described(),
            QStringList({"stored user: " + REQUEST, "recap: **Clarifying question:** Which colour?",
                         "answer: Black", "question: Which size?"}));
  EXPECT_EQ(runtime().size(), 3);
  ClarifyQuestionWidget* again = question_card();
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->choice_buttons().size(), 2);
  EXPECT_EQ(again->choice_buttons()[1]->text(), QString::fromUtf8("\u2610  15 inch"));
  EXPECT_EQ(again->title_label()->text(),
            QString::fromUtf8("Clarifying question 2 \u00B7 up to 10"));
  EXPECT_NE(again->back_button(), nullptr);
  EXPECT_EQ(test_seam(window).clarify_answers().size(), 1);
  EXPECT_EQ(test_seam(window).clarify_questions().size(), 2);
  EXPECT_EQ(backend->count("/clarify"), 3u);
  // The recap's text is Markdown: the lead-in shows bold, without its asterisks.
  auto* recap = qobject_cast<MessageWidget*>(conversation()[1]);
  EXPECT_EQ(recap->browser()->toPlainText(), "Clarifying question: Which colour?");

  // Answering it again asks the backend anew with one answer.
  fake.push(Reply::output_text(final_step("A 15 inch black laptop.")));
  again->choice_buttons()[1]->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(sent_answers(3), QStringList({"Which colour?=Black", "Which size?=15 inch"}));
  ASSERT_NE(final_card(), nullptr);

  // Going back from the second question leaves only the first, live, without a way back.
  test_seam(window)._rewind_from_final();
  settle();
  question_card()->back_button()->click();
  settle();
  EXPECT_EQ(described(), QStringList({"stored user: " + REQUEST, "question: Which colour?"}));
  EXPECT_EQ(question_card()->back_button(), nullptr);
}

TEST_F(DuvizircationSessionTest, BackFromTheFinalPromptShowsTheLastQuestionAndAsksAgain) {
  open_window();
  push_questions(fake, 1, 2);
  fake.push(Reply::output_text(final_step("First final prompt.")));
  clarify(REQUEST);
  ASSERT_TRUE(wait_idle());
  answer("one");
  answer("two");
  ASSERT_NE(final_card(), nullptr);

  final_card()->back_button()->click();
  settle();
  EXPECT_EQ(described(),
            QStringList({"stored user: " + REQUEST, "recap: **Clarifying question:** Question 1?",
                         "answer: one", "question: Question 2?"}));
  EXPECT_TRUE(test_seam(window).clarify_final_prompt().isEmpty());
  EXPECT_EQ(test_seam(window).clarify_answers().size(), 1);
  EXPECT_EQ(backend->count("/clarify"), 3u);

  fake.push(Reply::output_text(final_step("Second final prompt.")));
  answer("two, again");
  EXPECT_EQ(sent_answers(3), QStringList({"Question 1?=one", "Question 2?=two, again"}));
  ASSERT_NE(final_card(), nullptr);
  EXPECT_EQ(final_card()->prompt_text(), "Second final prompt.");
}

TEST_F(DuvizircationSessionTest, RestartAfterThreeAnswersKeepsOnlyTheRequest) {
  open_window();
  push_questions(fake, 1, 4);
  clarify(REQUEST);
  ASSERT_TRUE(wait_idle());
  answer("a");
  answer("b");
  answer("c");
  ASSERT_EQ(question_card()->question_label()->text(), "Question 4?");
  const QStringList before = described();
  const double balance_before = balance();

  // "No" changes nothing.
  DialogSeam::answer_question(false);
  question_card()->restart_button()->click();
  settle();
  EXPECT_EQ(described(), before);
  const DialogRecord asked = DialogSeam::last(DialogKind::Question);
  EXPECT_EQ(asked.title, "Restart duvizircation");
  EXPECT_EQ(asked.text, "Discard these duvizircation answers and start again?");
  EXPECT_EQ(backend->count("/clarify"), 4u);

  // "Yes" clears the cards and asks for a first step again with the same request.
  fake.push(Reply::output_text(question_step("fresh", "Fresh first question?")));
  DialogSeam::answer_question(true);
  question_card()->restart_button()->click();
  EXPECT_EQ(described(), QStringList({"stored user: " + REQUEST, "loading"}));
  ASSERT_TRUE(wait_idle());
  const auto calls = backend->exchanges("/clarify");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[4].request.value("original_question").toString(), REQUEST);
  EXPECT_TRUE(calls[4].request.value("answers").toArray().isEmpty());
  EXPECT_EQ(described(),
            QStringList({"stored user: " + REQUEST, "question: Fresh first question?"}));
  EXPECT_EQ(question_card()->back_button(), nullptr);
  EXPECT_TRUE(test_seam(window).clarify_answers().isEmpty());
  EXPECT_EQ(test_seam(window).clarify_questions().size(), 1);
  EXPECT_EQ(stored_contents(*test_seam(window).current_chat_id()),
            QStringList({"user:" + REQUEST}));
  EXPECT_LT(balance(), balance_before);

  // The final prompt card restarts the same way.
  fake.push(Reply::output_text(final_step("Prompt.")));
  answer("z");
  fake.push(Reply::output_text(question_step("again", "Once more?")));
  DialogSeam::answer_question(true);
  final_card()->restart_button()->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(described(), QStringList({"stored user: " + REQUEST, "question: Once more?"}));
}

TEST_F(DuvizircationSessionTest, SendingTheEditedPromptStoresItAndAnswersTheWholeChat) {
  open_window();
  // The answer uses the chat's own model from the top bar.
  test_seam(window).model_combo()->setCurrentIndex(
      test_seam(window).model_combo()->findData("gpt-5.4"));
  push_questions(fake, 1, 1);
  fake.push(Reply::output_text(final_step("Recommend a laptop.")));
  clarify(REQUEST);
  ASSERT_TRUE(wait_idle());
  answer("For travel");
  FinalPromptWidget* card = final_card();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->editor()->toPlainText(), "Recommend a laptop.");

  // Copy puts the trimmed editor text on the clipboard and changes nothing else.
  card->editor()->setPlainText("  Recommend a light laptop for travel.  \n");
  card->copy_button()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Recommend a light laptop for travel.");
  EXPECT_EQ(final_card(), card);

  // An emptied editor sends nothing.
  const QString edited = card->editor()->toPlainText();
  card->editor()->setPlainText(" \n ");
  card->send_button()->click();
  settle();
  EXPECT_EQ(final_card(), card);
  EXPECT_EQ(store->messages(*test_seam(window).current_chat_id()).size(), 1u);

  fake.push(Reply::stream({.deltas = {"Here are ", "three laptops."}}));
  card->editor()->setPlainText(edited);
  card->send_button()->click();
  EXPECT_FALSE(test_seam(window).duvizircation_active());
  EXPECT_TRUE(test_seam(window).composer_frame()->isVisible());
  EXPECT_TRUE(runtime().isEmpty());
  EXPECT_TRUE(test_seam(window).busy());
  ASSERT_TRUE(wait_idle());

  const QString chat_id = *test_seam(window).current_chat_id();
  EXPECT_EQ(stored_contents(chat_id),
            QStringList({"user:" + REQUEST, "user:Recommend a light laptop for travel.",
                         "assistant:Here are three laptops."}));
  // The stream carried the two consecutive user messages and the chat's model.
  const nlohmann::json stream_request = fake.requests().back();
  EXPECT_EQ(stream_request["model"], "gpt-5.4");
  const std::string sent = stream_request.dump();
  const auto original_at = sent.find("Help me choose a laptop.");
  const auto prompt_at = sent.find("Recommend a light laptop for travel.");
  EXPECT_NE(original_at, std::string::npos) << sent;
  EXPECT_NE(prompt_at, std::string::npos) << sent;
  EXPECT_LT(original_at, prompt_at);
  const auto stored = store->history_for_api(chat_id);
  ASSERT_EQ(stored.size(), 3);
  EXPECT_EQ(stored[0].toObject().value("role").toString(), "user");
  EXPECT_EQ(stored[1].toObject().value("role").toString(), "user");

  // Reopening the chat shows the request, the final prompt and the answer.
  window->new_chat();
  window->load_chat(chat_id);
  settle();
  EXPECT_EQ(described(), QStringList({"stored user: " + REQUEST,
                                      "stored user: Recommend a light laptop for travel.",
                                      "assistant: Here are three laptops."}));
}

TEST_F(DuvizircationSessionTest, LeavingTheChatClosesTheSessionForGood) {
  open_window();
  push_questions(fake, 1, 1);
  clarify(REQUEST);
  ASSERT_TRUE(wait_idle());
  const QString chat_id = *test_seam(window).current_chat_id();
  ASSERT_NE(question_card(), nullptr);

  window->new_chat();
  EXPECT_FALSE(test_seam(window).duvizircation_active());
  EXPECT_TRUE(test_seam(window).composer_frame()->isVisible());
  EXPECT_TRUE(test_seam(window).clarify_runtime_widgets().isEmpty());
  window->load_chat(chat_id);
  settle();
  EXPECT_EQ(described(), QStringList({"stored user: " + REQUEST}));
  EXPECT_FALSE(test_seam(window).duvizircation_active());
}

TEST_F(DuvizircationSessionTest, BlankComposerAsksForARequestAndStoresNothing) {
  open_window();
  for (const QString& text : {QString(), QStringLiteral(" \n\t ")}) {
    DialogSeam::clear();
    clarify(text);
    EXPECT_EQ(DialogSeam::last(DialogKind::Information).text,
              "Type the request you want Pellora to improve first.");
    EXPECT_EQ(DialogSeam::last(DialogKind::Information).title, "Pellora");
  }
  EXPECT_FALSE(test_seam(window).duvizircation_active());
  EXPECT_FALSE(test_seam(window).current_chat_id().has_value());
  EXPECT_TRUE(store->chats(user_id).empty());
  EXPECT_EQ(backend->count("/clarify"), 0u);
}

// The stored cards above a waiting session keep their buttons. Regenerate streams while the
// composer (and Stop) stays hidden, the session's answers are ignored meanwhile, and its end
// reloads the chat, closing the session; a final prompt sent during that stream is stored at
// once and answered when the stream ends. Edit reloads the chat at once and so closes the
// session too.
TEST_F(DuvizircationSessionTest, StoredCardsKeepWorkingBesideASession) {
  const QString chat_id = store->create_chat(user_id, "gpt-5.4-mini", false);
  store->add_message(chat_id, "user", "Old question");
  store->add_message(chat_id, "assistant", "Old answer", "gpt-5.4-mini");
  open_window();
  window->load_chat(chat_id);
  settle();
  const auto stored_answer = [&] { return qobject_cast<MessageWidget*>(conversation()[1]); };

  // Regenerate while a question waits.
  push_questions(fake, 1, 1);
  clarify(REQUEST);
  ASSERT_TRUE(wait_idle());
  ClarifyQuestionWidget* waiting = question_card();
  ASSERT_NE(waiting, nullptr);
  ASSERT_NE(stored_answer()->regenerate_button(), nullptr);
  // Held after its first delta, so the answer below is given while the regeneration runs.
  fake.push(Reply::stream({.deltas = {"New ", "answer"}, .hold_after_deltas = 1}));
  stored_answer()->regenerate_button()->click();
  ASSERT_TRUE(test_seam(window).busy());
  EXPECT_FALSE(test_seam(window).composer_frame()->isVisible());
  EXPECT_FALSE(test_seam(window).stop_button()->isVisible());
  waiting->answer_field()->setText("Ignored while busy");
  waiting->submit_button()->click();
  settle();
  EXPECT_TRUE(test_seam(window).busy());
  EXPECT_TRUE(test_seam(window).clarify_answers().isEmpty());
  EXPECT_EQ(backend->count("/clarify"), 1u);
  // Released only once the answer is held: a release before that would not reach it.
  ASSERT_TRUE(wait_until([&] { return !test_seam(window).stream_text().isEmpty(); }));
  fake.release_stalls();
  ASSERT_TRUE(wait_idle());
  EXPECT_FALSE(test_seam(window).duvizircation_active());
  EXPECT_TRUE(test_seam(window).composer_frame()->isVisible());
  EXPECT_TRUE(runtime().isEmpty());
  EXPECT_EQ(described(), QStringList({"stored user: Old question", "assistant: New answer",
                                      "stored user: " + REQUEST}));

  // A final prompt sent while a regeneration streams is stored, and answered once it ends.
  push_questions(fake, 2, 2);
  fake.push(Reply::output_text(final_step("Second prompt.")));
  clarify("Second request");
  ASSERT_TRUE(wait_idle());
  answer("yes");
  ASSERT_NE(final_card(), nullptr);
  fake.push(Reply::stream({.deltas = {"Third ", "answer"}, .pause = 300ms}));
  fake.push(Reply::stream({.deltas = {"Prompt answer"}}));
  stored_answer()->regenerate_button()->click();
  ASSERT_TRUE(test_seam(window).busy());
  final_card()->send_button()->click();
  EXPECT_FALSE(test_seam(window).duvizircation_active());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(stored_contents(chat_id),
            QStringList({"user:Old question", "assistant:Third answer", "user:" + REQUEST,
                         "user:Second request", "user:Second prompt.", "assistant:Prompt answer"}));
  EXPECT_EQ(store->message(store->messages(chat_id)[1].id)->variants,
            QStringList({"Old answer", "New answer", "Third answer"}));

  // Edit closes the session at once and answers the edited message.
  push_questions(fake, 3, 3);
  clarify("Third request");
  ASSERT_TRUE(wait_idle());
  ASSERT_NE(question_card(), nullptr);
  auto* first = qobject_cast<MessageWidget*>(conversation()[0]);
  ASSERT_NE(first->edit_button(), nullptr);
  fake.push(Reply::stream({.deltas = {"Edited answer"}}));
  DialogSeam::answer_multiline_text("Edited question");
  first->edit_button()->click();
  EXPECT_FALSE(test_seam(window).duvizircation_active());
  EXPECT_TRUE(runtime().isEmpty());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(described(), QStringList({"stored user: Edited question", "assistant: Edited answer"}));
}

// With the backend's defaults (at least 5 questions) the interview runs through five answers.
class DefaultBoundsSessionTest : public DuvizircationSessionTest {
 protected:
  backend::Settings backend_settings() const override { return backend::Settings{}; }
};

TEST_F(DefaultBoundsSessionTest, FiveAnswersThenTheFinalPrompt) {
  open_window();
  push_questions(fake, 1, 5);
  fake.push(Reply::output_text(final_step("The final prompt.")));
  clarify(REQUEST);
  ASSERT_TRUE(wait_idle());
  for (int i = 1; i <= 5; ++i) {
    ASSERT_NE(question_card(), nullptr);
    EXPECT_EQ(question_card()->title_label()->text(),
              QString::fromUtf8("Clarifying question %1 \u00B7 up to 10").arg(i));
    answer(QStringLiteral("answer %1").arg(i));
  }
  ASSERT_NE(final_card(), nullptr);
  // Each answer under the recap of its question, then the final prompt.
  EXPECT_EQ(runtime().size(), 11);
  EXPECT_EQ(backend->count("/clarify"), 6u);
}

}  // namespace
}  // namespace pellora::client::testing
