// An error card's "Details" line: folded at first, opened and closed by its toggle, copied by
// "Copy details", and read out by a screen reader from the toggle even while folded.
#include "client/ui/cards/failure_details.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>

#include "client/ui/cards/message_widget.h"
#include "tests/client_ui/qt_test_app.h"

namespace pellora::client {
namespace {

TEST(FailureDetailsTest, FoldedCopyableAndReadable) {
  const QString failure = "Backend error 502: Duvizirer could not produce one valid question.";
  MessageWidget card(DARK, "", "assistant", failure, "", {}, {}, 0, false, /*error=*/true);
  card.set_failure_kind(FailedRequest::interview_step);
  card.resize(600, 400);
  card.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(card.browser()->toPlainText(),
            "The interviewer could not form a question. Retry, or send your request directly.");
  EXPECT_EQ(card.content(), failure);  // Retry sends the same request again

  FailureDetails* details = card.failure_details();
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->toggle()->text(), "Details");
  EXPECT_FALSE(details->view()->isVisible());
  // Read out while folded: the toggle's name and, as its description, the technical text.
  QAccessibleInterface* toggle = QAccessible::queryAccessibleInterface(details->toggle());
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->text(QAccessible::Name), "Details");
  EXPECT_EQ(toggle->text(QAccessible::Description), failure);

  struct Step {
    const char* name;
    std::function<void()> act;
    bool open;
  };
  const Step steps[] = {
      {"click opens", [&] { details->toggle()->click(); }, true},
      {"click folds", [&] { details->toggle()->click(); }, false},
      {"Space opens",
       [&] {
         details->toggle()->setFocus();
         QTest::keyClick(details->toggle(), Qt::Key_Space);
       },
       true},
  };
  for (const Step& s : steps) {
    s.act();
    QCoreApplication::processEvents();
    EXPECT_EQ(details->view()->isVisible(), s.open) << s.name;
    EXPECT_EQ(details->is_open(), s.open) << s.name;
  }
  EXPECT_EQ(details->view()->toPlainText(), failure);
  // One line of text opens one line high, not at the view's full height.
  EXPECT_LT(details->view()->height(), 3 * details->view()->fontMetrics().lineSpacing())
      << details->view()->height();
  EXPECT_TRUE(details->view()->isReadOnly());
  EXPECT_TRUE(details->view()->textInteractionFlags() & Qt::TextSelectableByKeyboard);

  QGuiApplication::clipboard()->setText("(nothing copied)");
  details->copy_button()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), failure);

  // A stored answer, a live card and a question card have no Details line.
  MessageWidget answer(DARK, "id-1", "assistant", "An answer.");
  EXPECT_EQ(answer.failure_details(), nullptr);
  MessageWidget loading(DARK, "", "assistant", "", "m", {}, {}, 0, /*loading=*/true);
  EXPECT_EQ(loading.failure_details(), nullptr);
}

}  // namespace
}  // namespace pellora::client
