// Interviews kept in the store: answers stored as they are given survive a failed step and a
// restart, the reopened chat offers "Resume the interview" (asking the next step with the stored
// answers) or "Discard", and a finished interview's recap stays collapsed under its final prompt
// on reopening and in Export.
#include <QFile>
#include <QToolButton>

#include "client/core/chat_export.h"
#include "client/ui/interview/kept_interview_cards.h"
#include "tests/client_ui/window/duvizircation_fixture.h"

namespace pellora::client::testing {
namespace {

const QString REQUEST = "Plan a weekend in Porto.";

class KeptInterviewTest : public DuvizircationTest {
 protected:
  // Two questions answered, then the third step fails; the window is then closed and opened
  // again on the same store, as after a restart, with the chat open.
  QString two_answers_then_a_failure_and_a_restart() {
    open_window();
    fake.push(Reply::output_text(question_step("dates", "Which dates?")));
    fake.push(Reply::output_text(
        question_step("pace", "Which pace?", {{"A", "Slow"}, {"B", "Packed"}}, false)));
    fake.push(Reply::error(500, "The model is down"));
    clarify(REQUEST);
    EXPECT_TRUE(wait_idle());
    question_card()->answer_field()->setText("10 to 12 May");
    question_card()->submit_button()->click();
    EXPECT_TRUE(wait_idle());
    question_card()->choice_buttons()[0]->click();
    EXPECT_TRUE(wait_idle());
    const QString chat_id = *test_seam(window).current_chat_id();
    window.reset();
    settle();
    open_window();
    window->load_chat(chat_id);
    settle();
    return chat_id;
  }

  InterviewResumeCard* resume_card() const {
    for (QWidget* widget : conversation()) {
      if (auto* card = qobject_cast<InterviewResumeCard*>(widget)) return card;
    }
    return nullptr;
  }
};

TEST_F(KeptInterviewTest, AnswersSurviveAFailureAndARestartAndTheInterviewResumes) {
  const QString chat_id = two_answers_then_a_failure_and_a_restart();
  const auto kept = store->interviews(chat_id);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].original, REQUEST);
  ASSERT_EQ(kept[0].answers.size(), 2);
  EXPECT_EQ(kept[0].answers[0].toObject().value("answer").toString(), "10 to 12 May");
  EXPECT_EQ(kept[0].answers[1].toObject().value("answer").toString(), "Slow");
  EXPECT_TRUE(kept[0].final_message_id.isEmpty());
  // The chat's messages are as before: the request alone.
  EXPECT_EQ(stored_contents(chat_id), QStringList({"user:" + REQUEST}));

  InterviewResumeCard* offer = resume_card();
  ASSERT_NE(offer, nullptr) << described().join(" | ").toStdString();
  EXPECT_EQ(offer->label()->text(), "This interview was not finished (2 answers kept).");
  EXPECT_EQ(offer->resume_button()->text(), "Resume the interview");
  EXPECT_EQ(offer->discard_button()->text(), "Discard");

  const std::size_t calls = backend->count("/clarify");
  fake.push(Reply::output_text(final_step("A slow weekend in Porto, 10 to 12 May.")));
  offer->resume_button()->click();
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(backend->count("/clarify"), calls + 1);
  EXPECT_EQ(sent_answers(calls), QStringList({"Which dates?=10 to 12 May", "Which pace?=Slow"}));
  EXPECT_TRUE(test_seam(window).duvizircation_active());
  EXPECT_EQ(resume_card(), nullptr);
  ASSERT_NE(final_card(), nullptr) << described().join(" | ").toStdString();
  EXPECT_EQ(described().mid(0, 5),
            QStringList({"stored user: " + REQUEST, "recap: **Clarifying question:** Which dates?",
                         "answer: 10 to 12 May", "recap: **Clarifying question:** Which pace?",
                         "answer: Slow"}));

  // Sent: the interview is done, its recap stays collapsed under the sent prompt.
  fake.push(Reply::stream({.deltas = {"Day one: the river."}}));
  final_card()->send_button()->click();
  ASSERT_TRUE(wait_idle());
  const auto done = store->interviews(chat_id);
  ASSERT_EQ(done.size(), 1u);
  const auto rows = store->messages(chat_id);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(done[0].final_message_id, rows[1].id);

  window->load_chat(chat_id);
  settle();
  EXPECT_EQ(resume_card(), nullptr);
  const QList<MessageWidget*> cards = message_cards(*window);
  ASSERT_EQ(cards.size(), 3);
  cards[1]->ensure_built();
  const QList<InterviewRecap*> recaps = cards[1]->findChildren<InterviewRecap*>();
  ASSERT_EQ(recaps.size(), 1);
  EXPECT_EQ(recaps[0]->toggle()->text(), "Interview: 2 questions");
  EXPECT_FALSE(recaps[0]->body()->isVisible());
  recaps[0]->toggle()->click();
  EXPECT_TRUE(recaps[0]->body()->isVisible());
  EXPECT_EQ(recaps[0]->text(), "Q: Which dates?\nA: 10 to 12 May\nQ: Which pace?\nA: Slow");

  // And in Export, after the final prompt and before the answer.
  const QString path = dir.filePath("porto.md");
  DialogSeam::answer_save_file(path);
  test_seam(window)._chat_menu_action(chat_id, PelloraMainWindow::ChatMenuChoice::Export);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  const qsizetype prompt_at = text.indexOf("A slow weekend in Porto");
  const qsizetype recap_at = text.indexOf("<summary>Interview: 2 questions</summary>");
  const qsizetype answer_at = text.indexOf("Day one: the river.");
  ASSERT_GE(prompt_at, 0);
  EXPECT_GT(recap_at, prompt_at) << text.toStdString();
  EXPECT_GT(answer_at, recap_at);
  EXPECT_TRUE(text.contains("- **Which dates?**  \n  10 to 12 May\n"));
}

TEST_F(KeptInterviewTest, DiscardForgetsTheInterviewAndKeepsTheChat) {
  const QString chat_id = two_answers_then_a_failure_and_a_restart();
  ASSERT_NE(resume_card(), nullptr);
  const std::size_t calls = backend->count("/clarify");
  resume_card()->discard_button()->click();
  settle();
  EXPECT_EQ(resume_card(), nullptr);
  EXPECT_TRUE(store->interviews(chat_id).empty());
  EXPECT_EQ(stored_contents(chat_id), QStringList({"user:" + REQUEST}));
  EXPECT_EQ(backend->count("/clarify"), calls);
  EXPECT_FALSE(test_seam(window).duvizircation_active());
  window->load_chat(chat_id);
  settle();
  EXPECT_EQ(resume_card(), nullptr);
}

}  // namespace
}  // namespace pellora::client::testing
