// A chat past the backend's bounds (more than 200 messages, a message over 100,000 characters)
// still gets answers through the real backend, with its most recent history; and a refusal
// shows its reason first on an error card that shows all of its text.
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBrowser>
#include <QToolButton>

#include "client/core/backend_refusal.h"
#include "client/core/backend_request.h"
#include "client/core/history_window.h"
#include "client/ui/cards/failure_details.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_core/worker_recorder.h"
#include "tests/client_ui/window/streaming_fixture.h"

namespace pellora::client::testing {
namespace {

using nlohmann::json;

class LongChatTest : public StreamingTest {
 protected:
  // The history items that reached the model, as "role:content".
  QStringList upstream_input(std::size_t index) {
    QStringList out;
    const auto requests = fake.requests();
    if (index >= requests.size()) return {"<no request>"};
    for (const json& item : requests[index]["input"]) {
      out << QString::fromStdString(item["role"].get<std::string>() + ":" +
                                    item["content"].get<std::string>());
    }
    return out;
  }
};

TEST_F(LongChatTest, ChatOfTwoHundredFiftyMessagesIsAnsweredWithItsLatestTwoHundred) {
  QStringList texts;
  for (int i = 1; i <= 250; ++i) texts << QString("message %1").arg(i);
  const QString chat_id = chat_with(texts);
  fake.push(Reply::stream({.deltas = {"Still here."}}));
  open_window();
  window->load_chat(chat_id);
  settle();

  send("And now?");
  ASSERT_TRUE(test_seam(window).current_stream());
  const QJsonArray sent = test_seam(window).current_stream()->payload().value("messages").toArray();
  ASSERT_TRUE(wait_idle());

  QStringList expected = stored_contents(chat_id).mid(251 - 200, 200);
  ASSERT_EQ(expected.size(), 200);
  EXPECT_EQ(expected.first(), "assistant:message 52");
  EXPECT_EQ(expected.last(), "user:And now?");
  QStringList sent_items;
  for (const QJsonValue& item : sent) {
    sent_items << item["role"].toString() + ":" + item["content"].toString();
  }
  EXPECT_EQ(sent_items, expected);
  EXPECT_EQ(upstream_input(0), expected);

  // Answered and stored; nothing stored before changed.
  const QStringList stored = stored_contents(chat_id);
  ASSERT_EQ(stored.size(), 252);
  EXPECT_EQ(stored.first(), "user:message 1");
  EXPECT_EQ(stored.last(), "assistant:Still here.");
  for (MessageWidget* card : cards())
    EXPECT_FALSE(card->is_error()) << card->content().toStdString();
}

TEST_F(LongChatTest, MessageOverTheLimitIsSentCutAndKeptWhole) {
  // Two-unit characters at the cut: the cut counts characters, never halves one.
  const QString answer = QString("a").repeated(99999) + QString::fromUtf8("😀😀") +
                         QString("b").repeated(150000 - 100001);
  const QString chat_id = chat_with({"Write a lot", answer});
  fake.push(Reply::stream({.deltas = {"Short this time."}}));
  open_window();
  window->load_chat(chat_id);
  settle();

  send("Summarise it");
  ASSERT_TRUE(test_seam(window).current_stream());
  const QJsonArray sent = test_seam(window).current_stream()->payload().value("messages").toArray();
  ASSERT_TRUE(wait_idle());

  ASSERT_EQ(sent.size(), 3);
  const QString cut = sent[1]["content"].toString();
  EXPECT_EQ(cut, QString("a").repeated(99999) + QString::fromUtf8("😀"));
  EXPECT_EQ(cut.toUcs4().size(), 100000);
  const QStringList input = upstream_input(0);
  ASSERT_EQ(input.size(), 3);
  EXPECT_EQ(input[1], "assistant:" + cut);

  const std::vector<MessageRow> rows = store->messages(chat_id);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].content, answer);
  EXPECT_EQ(rows[3].content, "Short this time.");
}

TEST_F(LongChatTest, RefusalShowsItsReasonFirstAndTheWholeTextScrolls) {
  // What the backend says to a request past its bounds, as the streaming worker reports it. The
  // backend echoes a refused text cut to 1000 characters; control characters, escaped in JSON,
  // make that a long failure text all the same.
  QJsonArray history;
  history.append(QJsonObject{{"role", "user"}, {"content", QString(QChar(1)).repeated(100001)}});
  StreamRequestThread worker(
      backend->url() + "/chat/stream", _headers({}),
      QJsonObject{{"messages", history}, {"model", "gpt-5.4-mini"}, {"attachments", QJsonArray{}}});
  const test_support::WorkerLog log = test_support::run_stream(worker);
  ASSERT_TRUE(log.failure.startsWith("Backend error 422: [")) << log.failure.toStdString();
  ASSERT_GT(log.failure.size(), 5000);

  EXPECT_EQ(refusal_summary(log.failure),
            "The backend refused this request. messages[0].content: String should have at most "
            "100000 characters.");

  MessageWidget card(DARK, "", "assistant", log.failure, "", {}, {}, 0, false, /*error=*/true);
  // Narrow enough that the failure's one long line wraps past the height an error card may grow.
  card.resize(360, 800);
  card.show();
  settle();
  EXPECT_EQ(card.content(), log.failure);  // Retry and the store see the text unchanged
  const QString shown = card.browser()->toPlainText();
  EXPECT_TRUE(shown.startsWith(refusal_summary(log.failure))) << shown.left(200).toStdString();
  // The whole text is the Details line; opened, it is taller than its view and scrolls.
  FailureDetails* details = card.failure_details();
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->view()->toPlainText(), log.failure);
  details->toggle()->click();
  settle();
  ASSERT_TRUE(details->view()->isVisible());
  QScrollBar* bar = details->view()->verticalScrollBar();
  EXPECT_NE(details->view()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST(RefusalSummaryTest, ReadsValidationListsAndLeavesOtherTextsAlone) {
  struct Case {
    const char* name;
    QString failure;
    QString summary;
  };
  const Case cases[] = {
      {"too long content",
       R"(Backend error 422: [{"loc": ["body", "messages", 3, "content"], "msg": "String should have at most 100000 characters", "type": "string_too_long"}])",
       "The backend refused this request. messages[3].content: String should have at most "
       "100000 characters."},
      {"two problems",
       R"(Backend error 422: [{"loc": ["body", "model"], "msg": "x."}, {"loc": [], "msg": "y"}])",
       "The backend refused this request. model: x. (1 more problem below.)"},
      {"string detail", "Backend error 401: Invalid Pellora access token.", ""},
      {"server error list", R"(Backend error 500: [{"msg": "x"}])", ""},
      {"not JSON", "Backend error 422: [oops", ""},
      {"connection", "Could not reach the backend within 10 seconds.", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_summary(c.failure), c.summary) << c.name;
    EXPECT_EQ(error_card_text(c.failure),
              c.summary.isEmpty() ? c.failure : c.summary + "\n\n" + c.failure)
        << c.name;
  }
}

TEST(RecentHistoryTest, KeepsTheLatestItemsInOrderAndCutsLongOnes) {
  QJsonArray history;
  for (int i = 0; i < 205; ++i) {
    history.append(QJsonObject{{"role", "user"}, {"content", QString::number(i)}});
  }
  const QJsonArray recent = recent_history(history);
  ASSERT_EQ(recent.size(), MAX_HISTORY_MESSAGES);
  EXPECT_EQ(recent.first()["content"].toString(), "5");
  EXPECT_EQ(recent.last()["content"].toString(), "204");
  EXPECT_EQ(recent_history(QJsonArray{}), QJsonArray{});
  EXPECT_EQ(cut_to_code_points(QString::fromUtf8("a😀b"), 2), QString::fromUtf8("a😀"));
  EXPECT_EQ(cut_to_code_points(QString::fromUtf8("😀😀"), 1), QString::fromUtf8("😀"));
  EXPECT_EQ(cut_to_code_points("abc", 5), "abc");
}

}  // namespace
}  // namespace pellora::client::testing
