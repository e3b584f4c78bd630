// Failed and odd duvizirer steps: a 502 with Retry, a client-side time-out, a refused body, an
// unexpected status, step results with members missing, and a reload of the conversation while
// a step is still in flight, and a step whose credits the local store cannot write.
#include <QTest>
#include <chrono>

#include "client/ui/style/theme.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/duvizircation_fixture.h"

namespace pellora::client::testing {
namespace {

using namespace std::chrono_literals;

const QString REQUEST = QStringLiteral("Plan a weekend in Porto.");
const QString BAD_STEP_TEXT = QStringLiteral(
    "Backend error 502: Duvizirer could not produce one valid question. Please retry.");

class DuvizircationFailureTest : public DuvizircationTest {};

TEST_F(DuvizircationFailureTest, A502StepShowsAnErrorCardWhoseRetryAsksAgain) {
  open_window();
  for (int i = 0; i < 3; ++i) fake.push(Reply::output_text("I would rather chat."));
  fake.push(Reply::output_text(question_step("dates", "Which dates?")));
  clarify(REQUEST);
  ASSERT_TRUE(wait_idle());

  // Failed: the loading card is gone, the error card names the backend's refusal.
  EXPECT_EQ(described(), QStringList({"stored user: " + REQUEST, "error: " + BAD_STEP_TEXT}));
  auto* error_card = qobject_cast<MessageWidget*>(runtime().last());
  ASSERT_NE(error_card, nullptr);
  ASSERT_NE(error_card->retry_button(), nullptr);
  EXPECT_EQ(runtime().size(), 1);
  EXPECT_EQ(balance(), 1000.0);
  EXPECT_FALSE(test_seam(window).busy());
  EXPECT_TRUE(test_seam(window).send_button()->isEnabled());
  EXPECT_FALSE(test_seam(window).composer_frame()->isVisible());

  // Retry: the error card leaves the conversation and the runtime cards, the same step runs.
  error_card->retry_button()->click();
  EXPECT_EQ(described(), QStringList({"stored user: " + REQUEST, "loading"}));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(described(), QStringList({"stored user: " + REQUEST, "question: Which dates?"}));
  EXPECT_EQ(runtime().size(), 1);
  const auto calls = backend->exchanges("/clarify");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].status, 502);
  EXPECT_EQ(calls[1].request, calls[0].request);
  EXPECT_NEAR(balance(), 1000.0 - step_price(), 1e-9);
}

TEST_F(DuvizircationFailureTest, AStepThatTakesTooLongFailsOnThisSideAndChargesNothing) {
  open_window();
  test_seam(window).clarify_step_timeout_ms() = 300;
  fake.push(Reply::output_text(question_step("dates", "Which dates?")).after(1500ms));
  clarify(REQUEST);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(described(), QStringList({"stored user: " + REQUEST,
                                      "error: The backend sent no data for 0.3 seconds."}));
  EXPECT_EQ(balance(), 1000.0);
  EXPECT_FALSE(test_seam(window).busy());
  EXPECT_TRUE(test_seam(window).clarify_button()->isEnabled());
}

TEST_F(DuvizircationFailureTest, ARefusedAnswerFailsWith422AgainOnRetry) {
  open_window();
  fake.push(Reply::output_text(question_step("dates", "Which dates?")));
  clarify(REQUEST);
  ASSERT_TRUE(wait_idle());
  ClarifyQuestionWidget* card = question_card();
  ASSERT_NE(card, nullptr);
  card->answer_field()->setText(QString(3001, QChar('x')));
  card->submit_button()->click();
  ASSERT_TRUE(wait_idle());
  auto* error_card = qobject_cast<MessageWidget*>(runtime().last());
  ASSERT_NE(error_card, nullptr);
  EXPECT_TRUE(error_card->is_error());
  EXPECT_TRUE(error_card->content().startsWith("Backend error 422: "))
      << error_card->content().toStdString();

  error_card->retry_button()->click();
  ASSERT_TRUE(wait_idle());
  // The recap, the answer card and one error card: the first error card left with its Retry.
  QStringList kinds = described();
  ASSERT_EQ(kinds.size(), 4) << kinds.join(" | ").toStdString();
  EXPECT_EQ(kinds[1], "recap: **Clarifying question:** Which dates?");
  EXPECT_TRUE(kinds[3].startsWith("error: Backend error 422: "));
  EXPECT_EQ(runtime().size(), 3);
  EXPECT_EQ(backend->count("/clarify"), 3u);
  EXPECT_EQ(backend->exchanges("/clarify")[2].status, 422);
}

TEST_F(DuvizircationFailureTest, AnUnexpectedStatusWarnsDeductsAndAddsNoCard) {
  RouteServer route;
  route.server.Post("/clarify", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status": "thinking", "credits_used": 1.25})", "application/json");
  });
  route.start();
  open_window();
  test_seam(window).settings()["backend_url"] = route.url();
  clarify(REQUEST);
  ASSERT_TRUE(wait_idle());

  const DialogRecord warning = DialogSeam::last(DialogKind::Warning);
  EXPECT_EQ(warning.title, "Pellora");
  EXPECT_EQ(warning.text, "The duvizirer returned an unexpected response.");
  // Stalled: the session stays open with nothing to act on.
  EXPECT_EQ(described(), QStringList({"stored user: " + REQUEST}));
  EXPECT_TRUE(runtime().isEmpty());
  EXPECT_TRUE(test_seam(window).duvizircation_active());
  EXPECT_FALSE(test_seam(window).busy());
  EXPECT_NEAR(balance(), 1000.0 - 1.25, 1e-9);
}

TEST_F(DuvizircationFailureTest, QuestionRecordsFillInWhatAStepLeavesOut) {
  struct Case {
    const char* name;
    const char* result;
    qsizetype answers;
    QJsonObject expected;  // only the members named here are compared
  };
  const QJsonArray two_options{QJsonObject{{"label", "A"}, {"text", "Yes"}},
                               QJsonObject{{"label", "B"}, {"text", "No"}}};
  const std::vector<Case> cases = {
      {"everything missing", R"({"status": "question"})", 3,
       QJsonObject{{"question", ""},
                   {"options", QJsonArray()},
                   {"allows_custom", true},
                   {"reason", ""},
                   {"topic", ""},
                   {"question_type", "open_text"},
                   {"question_number", 4},
                   {"maximum_questions", 10}}},
      {"zero numbers", R"({"question_number": 0, "maximum_questions": 0})", 2,
       QJsonObject{{"question_number", 1}, {"maximum_questions", 10}}},
      {"null numbers and flag", R"({"question_number": null, "maximum_questions": null,
         "allows_custom": null})",
       2, QJsonObject{{"question_number", 1}, {"maximum_questions", 10}, {"allows_custom", false}}},
      {"options not a list", R"({"options": "Yes or no", "allows_custom": false})", 0,
       QJsonObject{{"options", QJsonArray()}, {"allows_custom", false}}},
      {"as sent", R"({"question": "Ready?", "options": [{"label": "A", "text": "Yes"},
         {"label": "B", "text": "No"}], "topic": "go", "question_type": "categorical",
         "reason": "Why not", "question_number": 6, "maximum_questions": 8})",
       0,
       QJsonObject{{"question", "Ready?"},
                   {"options", two_options},
                   {"topic", "go"},
                   {"question_type", "categorical"},
                   {"reason", "Why not"},
                   {"question_number", 6},
                   {"maximum_questions", 8}}},
      {"numbers as text", R"({"question": 42, "question_number": "3"})", 0,
       QJsonObject{{"question", "42"}, {"question_number", 3}}},
  };
  for (const Case& c : cases) {
    const QJsonObject result = QJsonDocument::fromJson(c.result).object();
    const QJsonObject record = MainWindowTestSeam::duvizirer_question_record(result, c.answers);
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
      EXPECT_EQ(record.value(it.key()), it.value()) << c.name << ": " << it.key().toStdString();
    }
  }
}

TEST_F(DuvizircationFailureTest, AReloadDuringAStepLeavesTheLateResultOutAndEndsBusy) {
  open_window();
  struct Case {
    const char* name;
    bool late_failure;
  };
  for (const Case c : {Case{"late question", false}, Case{"late failure", true}}) {
    SCOPED_TRACE(c.name);
    window->new_chat();
    test_seam(window).clarify_step_timeout_ms() = c.late_failure ? 400 : 150'000;
    fake.push(Reply::output_text(question_step("dates", "Which dates?")).after(800ms));
    const double before = balance();
    clarify(REQUEST);
    ASSERT_TRUE(test_seam(window).busy());
    const QString chat_id = *test_seam(window).current_chat_id();

    // Another part of the window reloads the conversation while the step runs.
    window->load_chat(chat_id);
    EXPECT_FALSE(test_seam(window).duvizircation_active());
    EXPECT_TRUE(test_seam(window).clarify_runtime_widgets().isEmpty());
    ASSERT_TRUE(wait_idle());

    EXPECT_EQ(described(), QStringList({"stored user: " + REQUEST}));
    EXPECT_TRUE(test_seam(window).clarify_runtime_widgets().isEmpty());
    EXPECT_FALSE(test_seam(window).busy());
    EXPECT_TRUE(test_seam(window).send_button()->isEnabled());
    EXPECT_TRUE(test_seam(window).composer_frame()->isVisible());
    // A step the backend answered was priced, so it is paid for; a failed one is not.
    EXPECT_NEAR(balance(), c.late_failure ? before : before - step_price(), 1e-9);
    // Let the backend finish the abandoned call before the next case scripts its own.
    ASSERT_TRUE(wait_until([&] { return fake.pending() == 0; }));
    QTest::qWait(c.late_failure ? 600 : 0);
  }
}

// The step's question survives the redraw: the session goes on without asking (and paying for)
// the same step again.
TEST_F(DuvizircationFailureTest, AThemeSavedDuringAStepRedrawsTheChatAndKeepsItsQuestion) {
  open_window();
  fake.push(Reply::output_text(question_step("dates", "Which dates?")).after(300ms));
  clarify(REQUEST);
  ASSERT_TRUE(test_seam(window).busy());
  QMap<QString, QString> values = test_seam(window).settings();
  values["theme"] = "light";
  test_seam(window)._save_settings(values);
  // The running step's loading card is left alone until the step ends.
  EXPECT_EQ(described(), QStringList({"stored user: " + REQUEST, "loading"}));
  ASSERT_TRUE(wait_idle());

  EXPECT_FALSE(test_seam(window).busy());
  EXPECT_TRUE(test_seam(window).duvizircation_active());
  EXPECT_FALSE(test_seam(window).composer_frame()->isVisible());
  EXPECT_EQ(described(), QStringList({"stored user: " + REQUEST, "question: Which dates?"}));
  auto* stored = qobject_cast<MessageWidget*>(conversation().first());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->theme(), LIGHT);
  ASSERT_NE(question_card(), nullptr);
  EXPECT_EQ(question_card()->title_label()->styleSheet(),
            QStringLiteral("font-weight:700;color:%1;").arg(LIGHT["accent"]));
  EXPECT_NEAR(balance(), 1000.0 - step_price(), 1e-9);

  fake.push(Reply::output_text(final_step("Plan two days in Porto in May.")));
  question_card()->answer_field()->setText("In May");
  question_card()->submit_button()->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(described(),
            QStringList({"stored user: " + REQUEST, "recap: **Clarifying question:** Which dates?",
                         "answer: In May", "final: Plan two days in Porto in May."}));
  EXPECT_EQ(backend->count("/clarify"), 2u);
  EXPECT_EQ(sent_answers(1), QStringList({"Which dates?=In May"}));
  EXPECT_NEAR(balance(), 1000.0 - 2 * step_price(), 1e-9);
}

// The step succeeded although its credits could not be written (a full disk, say): a warning
// says so, the question still shows and the window leaves the busy state.
TEST_F(DuvizircationFailureTest, AStepWhoseCreditsCannotBeWrittenStillShowsItsQuestion) {
  open_window();
  fake.push(Reply::output_text(question_step("dates", "Which dates?")));
  exec_sql(dir.filePath("pellora.db"),
           "CREATE TRIGGER refuse BEFORE UPDATE ON users "
           "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  clarify(REQUEST);
  ASSERT_TRUE(wait_idle());
  exec_sql(dir.filePath("pellora.db"), "DROP TRIGGER refuse;");

  const DialogRecord warning = DialogSeam::last(DialogKind::Warning);
  EXPECT_EQ(warning.title, "Pellora");
  EXPECT_FALSE(warning.text.isEmpty());
  EXPECT_EQ(described(), QStringList({"stored user: " + REQUEST, "question: Which dates?"}));
  EXPECT_EQ(test_seam(window).clarify_questions().size(), 1);
  EXPECT_EQ(balance(), 1000.0);
  EXPECT_FALSE(test_seam(window).busy());
  EXPECT_TRUE(test_seam(window).duvizircation_active());
}

}  // namespace
}  // namespace pellora::client::testing
