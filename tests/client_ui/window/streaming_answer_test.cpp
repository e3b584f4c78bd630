// A sent message answered end to end: the request body, the live card through waiting and
// streaming, the stored answer with its model and sources, the credits of the "done" line, and
// the sends that do nothing.
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBrowser>

#include "client/ui/cards/failure_details.h"
#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/streaming_fixture.h"
#include "tests/support/responses_fixtures.h"

namespace pellora::client::testing {
namespace {

using nlohmann::json;

// The tests run a message through the window, the local store and a fake upstream that answers
// with queued replies. A test queues its replies first, opens the window, sends, and looks at the
// live card and the running stream while the window is busy. After wait_idle() it compares the
// stored rows, the cards and the balance. The order matters: the stream and its live card can only
// be inspected before the answer ends, and a signal spy has to be attached by then too.
class AnswerTest : public StreamingTest {};

TEST_F(AnswerTest, StreamedAnswerIsStoredWithModelAndSourcesAndCreditsAreDeducted) {
  // The second citation has an empty title, yet it has to count as a source like the first: two
  // rows in the store and "Sources (2)" on the card.
  fake.push(Reply::stream(
      {.deltas = {"Hello ", "**world**"},
       .citations = {{"Example", "https://example.com/a"}, {"", "https://example.com/b"}}}));
  open_window();
  // The entry is found by its data, not by its visible text; the same string "detailed" must come
  // back as response_length in the request.
  test_seam(window).length_combo()->setCurrentIndex(
      test_seam(window).length_combo()->findData("detailed"));
  const double before = balance();

  // The blanks at both ends must be gone everywhere later: in the request, in the stored row and
  // in the chat's title, which is taken from this first message.
  send("  What is new?  ");
  ASSERT_TRUE(test_seam(window).busy());
  EXPECT_FALSE(test_seam(window).send_button()->isEnabled());
  EXPECT_FALSE(test_seam(window).clarify_button()->isEnabled());
  EXPECT_FALSE(test_seam(window).stop_button()->isHidden());
  ASSERT_TRUE(test_seam(window).current_stream());
  // The spy goes on while the request still runs. Attached after wait_idle() it would miss the one
  // signal that carries the price.
  QSignalSpy done(test_seam(window).current_stream().data(), &StreamRequestThread::completed);

  // The live card: an assistant card without id, its header naming the model.
  ASSERT_TRUE(test_seam(window).stream_widget());
  // The id stays empty because the answer has no row in the store until it is finished.
  EXPECT_TRUE(test_seam(window).stream_widget()->message_id().isEmpty());
  EXPECT_EQ(test_seam(window).stream_widget()->header_label()->text(),
            QString("Pellora AI  \u00b7  gpt-5.4-mini"));
  EXPECT_EQ(test_seam(window).stream_widget()->regenerate_button(), nullptr);

  // What went to the backend.
  const QJsonObject body = test_seam(window).current_stream()->payload();
  EXPECT_EQ(body.value("model").toString(), "gpt-5.4-mini");
  // The default is false, so a request without the key fails here just as one that turns the
  // search off.
  EXPECT_EQ(body.value("web_search").toBool(false), true);
  EXPECT_EQ(body.value("response_length").toString(), "detailed");
  EXPECT_EQ(body.value("attachments").toArray().size(), 0);
  ASSERT_EQ(body.value("messages").toArray().size(), 1);
  // The answer in progress is not part of the conversation sent: a new chat sends the user's
  // message and nothing else.
  EXPECT_EQ(body.value("messages").toArray()[0].toObject(),
            (QJsonObject{{"role", "user"}, {"content", "What is new?"}}));

  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(done.size(), 1);
  // The price is read from the finished stream rather than written down here, so the balance
  // checks below hold whatever the answer costs.
  const double credits = done[0][0].toJsonObject().value("credits_used").toDouble();
  EXPECT_GT(credits, 0.0);

  ASSERT_TRUE(test_seam(window).current_chat_id());
  const std::vector<MessageRow> rows = store->messages(*test_seam(window).current_chat_id());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].content, "What is new?");
  EXPECT_EQ(rows[1].role, "assistant");
  EXPECT_EQ(rows[1].content, "Hello **world**");
  EXPECT_EQ(rows[1].model, "gpt-5.4-mini");
  // A first answer is also its own first variant, so the list holds one entry equal to the
  // content.
  EXPECT_EQ(rows[1].variants, QStringList{"Hello **world**"});
  ASSERT_EQ(rows[1].sources.size(), 2);
  EXPECT_EQ(rows[1].sources[0].toObject().value("url").toString(), "https://example.com/a");
  EXPECT_EQ(rows[1].sources[0].toObject().value("title").toString(), "Example");
  EXPECT_EQ(store->chat(*test_seam(window).current_chat_id())->title, "What is new?");

  // The live card has gone; the stored card stands in its place.
  const QList<MessageWidget*> shown = cards();
  ASSERT_EQ(shown.size(), 2);
  // The id ties the card to the stored row, which shows that it is no longer the live card with
  // its empty id.
  EXPECT_EQ(shown[1]->message_id(), rows[1].id);
  ASSERT_NE(shown[1]->sources_button(), nullptr);
  EXPECT_EQ(shown[1]->sources_button()->text(), QString("Sources (2)  \u25b8"));
  EXPECT_NE(shown[1]->regenerate_button(), nullptr);
  EXPECT_EQ(shown[1]->browser()->toPlainText(), "Hello world");  // Markdown rendered

  EXPECT_DOUBLE_EQ(balance(), before - credits);
  EXPECT_EQ(test_seam(window).credit_label()->text(),
            format_credits(before - credits) + " Credits");
  EXPECT_TRUE(test_seam(window).send_button()->isEnabled());
  EXPECT_TRUE(test_seam(window).clarify_button()->isEnabled());
  EXPECT_TRUE(test_seam(window).stop_button()->isHidden());
  // Both the live card and the stream's context must be let go, or the next send would start with
  // leftovers of this one.
  EXPECT_TRUE(test_seam(window).stream_widget().isNull());
  EXPECT_TRUE(test_seam(window).stream_context().isEmpty());
}

// An answer that stopped at the length limit keeps its text and its price, shows why on its
// card, and shows it again when the chat is opened anew; a whole answer shows no notice.
TEST_F(AnswerTest, AnAnswerThatStoppedEarlyShowsItsNoticeAgainOnReopening) {
  fake.push(Reply::raw(200,
                       test_support::fixtures::incomplete_stream({"Half ", "an answer"},
                                                                 "max_output_tokens", 900, 400),
                       "text/event-stream"));
  // Replies are used in the order they are queued, so this one answers the second question and
  // serves as the case without a notice.
  fake.push(Reply::stream({.deltas = {"Whole."}}));
  open_window();
  const QString notice = "The answer stopped early: it reached the length limit.";
  send("Explain everything.");
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(test_seam(window).current_chat_id());
  const QString chat = *test_seam(window).current_chat_id();
  std::vector<MessageRow> rows = store->messages(chat);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].content, "Half an answer");
  // The notice is kept in the row itself; that is what lets a card built later from the store show
  // it again.
  EXPECT_EQ(rows[1].notice, notice);
  QList<MessageWidget*> shown = cards();
  ASSERT_EQ(shown.size(), 2);
  ASSERT_NE(shown[1]->notice_label(), nullptr);
  EXPECT_EQ(shown[1]->notice_label()->text(), notice);

  send("And the rest?");
  ASSERT_TRUE(wait_idle());
  // Loading the chat makes the cards from the stored rows, so the check below cannot pass on the
  // card left over from streaming.
  window->load_chat(chat);
  shown = cards();
  // Two questions and two answers: cards 1 and 3 are the answers, the cut one and the whole one.
  ASSERT_EQ(shown.size(), 4);
  ASSERT_NE(shown[1]->notice_label(), nullptr);
  EXPECT_EQ(shown[1]->notice_label()->text(), notice);
  EXPECT_EQ(shown[3]->notice_label(), nullptr);
}

// A failed answer's error card keeps the fixed text and shows the reason under it.
TEST_F(AnswerTest, TheErrorCardShowsTheReasonUnderTheFixedText) {
  Reply quota =
      Reply::raw(429,
                 test_support::fixtures::error_body("You exceeded your current quota.",
                                                    "insufficient_quota", "insufficient_quota"),
                 "application/json");
  // The header asks the client not to try again after the 429, so the single queued reply settles
  // the request.
  quota.headers = {{"x-should-retry", "false"}};
  fake.push(std::move(quota));
  open_window();
  send("Hello?");
  ASSERT_TRUE(wait_idle());
  const QList<MessageWidget*> shown = cards();
  ASSERT_EQ(shown.size(), 2);
  EXPECT_TRUE(shown[1]->is_error());
  // The card's text has two lines: the fixed sentence, then the reason with its status code.
  EXPECT_EQ(shown[1]->browser()->toPlainText(),
            "The AI service could not finish the answer. Retry.\n"
            "Quota used up (429): You exceeded your current quota.");
  // The worker's own text is the Details line, folded.
  ASSERT_NE(shown[1]->failure_details(), nullptr);
  EXPECT_EQ(shown[1]->failure_details()->text(),
            "AI request failed (APIStatusError).\n"
            "Quota used up (429): You exceeded your current quota.");
  EXPECT_FALSE(shown[1]->failure_details()->view()->isVisible());
  EXPECT_NE(shown[1]->retry_button(), nullptr);
}

// The reply stays open after its two pieces, which gives the test time to see the card both before
// and after text arrives. It does not end by itself, so the test has to press Stop.
TEST_F(AnswerTest, LiveCardWaitsThenGrowsAsTextArrives) {
  fake.push(stalled({"First ", "piece"}));
  open_window();
  send("Stream to me");
  ASSERT_TRUE(test_seam(window).stream_widget());
  // This is checked straight after sending, before any wait lets the pieces in.
  EXPECT_TRUE(test_seam(window).stream_widget()->is_loading());
  EXPECT_TRUE(test_seam(window).stream_widget()->browser()->toPlainText().startsWith("Thinking"));

  // The card is tested for null on each poll, because it is held by a pointer that clears itself
  // when the card goes away.
  ASSERT_TRUE(wait_until([&] {
    return test_seam(window).stream_widget() &&
           test_seam(window).stream_widget()->content() == "First piece";
  }));
  EXPECT_EQ(test_seam(window).stream_text(), "First piece");
  EXPECT_FALSE(test_seam(window).stream_widget()->is_loading());
  EXPECT_EQ(test_seam(window).stream_widget()->browser()->toPlainText(), "First piece");
  EXPECT_EQ(test_seam(window).stream_widget()->content(), "First piece");
  EXPECT_TRUE(test_seam(window).busy());
  EXPECT_EQ(cards().last(), test_seam(window).stream_widget().data());

  test_seam(window).stop_button()->click();
  ASSERT_TRUE(wait_idle());
}

// An answer without text is still a finished one: it has a price but no row. The card therefore
// stays without an id and shows a fixed line in place of the answer.
TEST_F(AnswerTest, DoneWithoutTextLeavesTheLiveCardStoresNothingAndStillDeducts) {
  fake.push(Reply::stream({.deltas = {}}));
  open_window();
  const double before = balance();
  send("Say nothing");
  ASSERT_TRUE(test_seam(window).current_stream());
  QSignalSpy done(test_seam(window).current_stream().data(), &StreamRequestThread::completed);
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(done.size(), 1);
  const double credits = done[0][0].toJsonObject().value("credits_used").toDouble();
  EXPECT_GT(credits, 0.0);

  // Only the question is stored; an empty assistant row would otherwise be sent along with later
  // questions.
  EXPECT_EQ(stored_contents(*test_seam(window).current_chat_id()), QStringList{"user:Say nothing"});
  const QList<MessageWidget*> shown = cards();
  ASSERT_EQ(shown.size(), 2);
  EXPECT_TRUE(shown[1]->message_id().isEmpty());
  EXPECT_EQ(shown[1]->browser()->toPlainText(), "(No text was returned.)");
  EXPECT_DOUBLE_EQ(balance(), before - credits);
}

TEST_F(AnswerTest, AttachmentsAloneAreSentWithTheStandInMessage) {
  const QString path = dir.filePath("notes.txt");
  {
    // The block's end closes the file, so its words are on disk before the window reads it.
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("attached words");
  }
  fake.push(Reply::stream({.deltas = {"Read it."}}));
  open_window();
  // The answer is queued before the click, because the click opens the file dialog that takes it.
  DialogSeam::answer_files({path});
  test_seam(window).attach_button()->click();
  ASSERT_EQ(test_seam(window).pending_attachments().size(), 1);

  send("   ");
  ASSERT_TRUE(test_seam(window).current_stream());
  const QJsonArray sent =
      test_seam(window).current_stream()->payload().value("attachments").toArray();
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0].toObject(), test_seam(window).stream_context_attachments()[0].api_dict());
  // The pending list is emptied on sending, not when the answer ends, so the next message does not
  // carry the same file again.
  EXPECT_TRUE(test_seam(window).pending_attachments().isEmpty());
  ASSERT_TRUE(wait_idle());

  const QString chat_id = *test_seam(window).current_chat_id();
  EXPECT_EQ(stored_contents(chat_id),
            (QStringList{"user:Please analyze the attached file(s).", "assistant:Read it."}));
  EXPECT_EQ(store->chat(chat_id)->title, "Please analyze the attached file(s).");
  const std::string base64 = QByteArray("attached words").toBase64().toStdString();
  // The file's content reaches the upstream as base64, so the test looks for the encoded form and
  // not for the words.
  EXPECT_NE(upstream_request(0).find(base64), std::string::npos) << upstream_request(0);
}

// Each way of sending nothing: no chat is created and no request leaves.
TEST_F(AnswerTest, SendingNothingDoesNothing) {
  open_window();
  struct Case {
    const char* name;
    QString text;
    std::function<void(PelloraMainWindow&)> press;
  };
  const std::vector<Case> cases = {
      {"Send now, empty", "", [](PelloraMainWindow& w) { test_seam(w).send_button()->click(); }},
      {"Send now, blanks", " \n\t ",
       [](PelloraMainWindow& w) { test_seam(w).send_button()->click(); }},
      {"Ctrl+Enter, empty", "",
       [](PelloraMainWindow& w) {
         QTest::keyClick(test_seam(w).composer(), Qt::Key_Return, Qt::ControlModifier);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_seam(window).composer()->setPlainText(c.text);
    c.press(*window);
    // Settling gives a send that was wrongly started the time to show itself before the checks.
    settle();
    EXPECT_FALSE(test_seam(window).busy());
    EXPECT_FALSE(test_seam(window).current_chat_id());
    EXPECT_TRUE(store->chats(user_id).empty());
  }
  // Counted once after the loop, so it covers all the cases together.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(AnswerTest, CtrlEnterSendsAndAnotherSendWhileBusyIsIgnored) {
  fake.push(stalled({"Working"}));
  open_window();
  test_seam(window).composer()->setPlainText("First question");
  QTest::keyClick(test_seam(window).composer(), Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(test_seam(window).busy());
  const QString chat_id = *test_seam(window).current_chat_id();

  // The refused send must leave its text in the composer; clearing it would lose what the user
  // typed.
  send("Second question");
  settle();
  EXPECT_EQ(stored_contents(chat_id), QStringList{"user:First question"});
  EXPECT_EQ(test_seam(window).composer()->toPlainText(), "Second question");
  // Starting a stream directly is refused as well, and shows nothing.
  const int shown = cards().size();
  // This call goes past the composer and its checks, so the refusal has to hold in the stream's
  // start as well.
  test_seam(window)._start_chat_stream();
  EXPECT_EQ(cards().size(), shown);

  // Some text must have arrived before the stop, since it is this partial text that is kept as the
  // answer.
  ASSERT_TRUE(wait_until([&] { return test_seam(window).stream_text() == "Working"; }));
  window->stop_stream();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(stored_contents(chat_id), (QStringList{"user:First question", "assistant:Working"}));
  EXPECT_EQ(fake.request_count(), 1u);
}

}  // namespace
}  // namespace pellora::client::testing
