// Reading while an answer streams: the view follows only a reader at the bottom; scrolling up
// stops it and shows "Jump to latest", which goes back down and follows again.
#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QWheelEvent>
#include <cmath>
#include <vector>

#include "client/ui/widgets/jump_to_latest_button.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/streaming_fixture.h"

namespace pellora::client::testing {
namespace {

class FollowTest : public StreamingTest {
 protected:
  QScrollBar* bar() const { return test_seam(window).scroll()->verticalScrollBar(); }
  bool at_bottom() const { return bar()->value() == bar()->maximum(); }
  // Deltas of one line each, the stream holding after `held` of them until released. The live
  // card stays below its height limit.
  static Reply lines(int count, int held) {
    std::vector<std::string> deltas;
    for (int i = 0; i < count; ++i)
      deltas.push_back("Line " + std::to_string(i) + " of the answer.\n");
    return Reply::stream({.deltas = deltas, .hold_after_deltas = std::size_t(held)});
  }
};

TEST_F(FollowTest, ScrollingUpStopsFollowingAndJumpToLatestResumesIt) {
  QStringList history;
  for (int i = 0; i < 12; ++i) history << QString("Earlier message %1\n\nwith two lines").arg(i);
  const QString id = chat_with(history);
  fake.push(lines(60, 25));
  fake.push(Reply::stream({.deltas = {"Short answer."}}));
  fake.push(lines(60, 25));
  open_window();
  window->resize(1000, 700);
  window->load_chat(id);
  ASSERT_TRUE(
      wait_until([&] { return test_seam(window)._saved_messages_complete() && at_bottom(); }));
  // Every card built, so the heights below are the real ones.
  for (MessageWidget* card : cards()) card->ensure_built();
  settle();
  window->jump_to_latest();
  ASSERT_TRUE(
      wait_until([&] { return test_seam(window)._saved_messages_complete() && at_bottom(); }));
  EXPECT_TRUE(test_seam(window).jump_to_latest_button()->isHidden());

  // Sending goes to the bottom, and the view follows the answer there.
  send("Tell me more");
  ASSERT_TRUE(wait_until([&] { return test_seam(window).stream_text().count('\n') >= 25; }));
  ASSERT_TRUE(wait_until([&] { return test_seam(window).stream_widget() && at_bottom(); }));
  EXPECT_TRUE(test_seam(window)._following_latest());
  EXPECT_TRUE(test_seam(window).jump_to_latest_button()->isHidden());

  // The reader scrolls up: the rest of the answer arrives and is stored without moving them.
  // The reader scrolls once the view is at rest: the cards around them built and the scrolls
  // that sending asked for done (a person needs longer than those 40 ms).
  ASSERT_TRUE(wait_until([&] {
    return test_seam(window)._saved_messages_complete() &&
           test_seam(window)._bottom_scrolls_queued() == 0 && at_bottom();
  }));
  const int place = bar()->value() / 3;
  bar()->setValue(place);
  EXPECT_FALSE(test_seam(window)._following_latest());
  EXPECT_TRUE(test_seam(window).jump_to_latest_button()->isVisible());
  // What the reader sees: the card above the question, at its place in the view.
  const QList<MessageWidget*> before_end = cards();
  ASSERT_GE(before_end.size(), 3);
  QPointer<MessageWidget> anchor = before_end[before_end.size() - 3];
  const int anchor_in_view = anchor->y() - bar()->value();
  fake.release_stalls();
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(wait_until([&] { return !test_seam(window)._reveal_pending(); }));
  settle(10);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->y() - bar()->value(), anchor_in_view);
  EXPECT_NEAR(bar()->value(), place, 100);
  EXPECT_LT(bar()->value(), bar()->maximum());
  EXPECT_TRUE(test_seam(window).jump_to_latest_button()->isVisible());
  // The control sits at the bottom edge of the view.
  QWidget* viewport = test_seam(window).scroll()->viewport();
  const QRect jump = test_seam(window).jump_to_latest_button()->geometry();
  const QRect view(
      viewport->mapTo(test_seam(window).jump_to_latest_button()->parentWidget(), QPoint(0, 0)),
      viewport->size());
  EXPECT_TRUE(view.contains(jump));
  EXPECT_GT(jump.top(), view.center().y());

  // Sending from up there goes to the bottom as always.
  EXPECT_FALSE(test_seam(window)._hold_reading_place());
  send("Short one");
  ASSERT_TRUE(wait_until([&] { return at_bottom() && test_seam(window)._following_latest(); }))
      << bar()->value() << "/" << bar()->maximum() << " following "
      << test_seam(window)._following_latest() << " held " << test_seam(window)._held_scrolls();
  ASSERT_TRUE(wait_idle());
  bar()->setValue(bar()->value() - 300);
  ASSERT_TRUE(test_seam(window).jump_to_latest_button()->isVisible());

  // "Jump to latest" goes down and follows the next answer again.
  test_seam(window).jump_to_latest_button()->click();
  ASSERT_TRUE(wait_until([&] { return at_bottom(); }));
  EXPECT_TRUE(test_seam(window)._following_latest());
  EXPECT_TRUE(test_seam(window).jump_to_latest_button()->isHidden());
  send("And more");
  ASSERT_TRUE(wait_until([&] { return test_seam(window).stream_text().count('\n') >= 25; }));
  const int before = bar()->maximum();
  fake.release_stalls();
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(wait_until([&] { return at_bottom() && bar()->maximum() > before; }));
  EXPECT_TRUE(test_seam(window).jump_to_latest_button()->isHidden());
}

// A long answer is one tall card in the conversation: a reader inside it, scrolled up while it
// streams, keeps the line they read in its place when the answer ends.
TEST_F(FollowTest, AReaderInsideALongAnswerStaysOnTheirLineWhenItEnds) {
  std::vector<std::string> deltas;
  for (int i = 0; i < 300; ++i) {
    deltas.push_back("Line " + std::to_string(i) + " of the **long** answer.\n\n");
  }
  fake.push(Reply::stream({.deltas = deltas, .hold_after_deltas = 280}));
  open_window();
  window->resize(1000, 700);
  send("Tell me everything");
  ASSERT_TRUE(wait_until([&] {
    return test_seam(window).stream_widget() &&
           test_seam(window).stream_widget()->browser()->toPlainText().contains("Line 279 of");
  }));
  // The scrolls and renders the last pieces queued (40 and 50 ms) run before the reader scrolls.
  QTest::qWait(200);
  MessageWidget* live = test_seam(window).stream_widget();
  ASSERT_NE(live, nullptr);
  QTextBrowser* browser = live->browser();
  auto line_y = [&](const QString& text) {
    const QTextCursor found = browser->document()->find(text);
    if (found.isNull()) return -1;
    return browser->viewport()
               ->mapTo(test_seam(window).scroll_content(), browser->cursorRect(found).topLeft())
               .y() -
           bar()->value();
  };
  // No box of its own: the whole answer is laid out in the conversation.
  EXPECT_EQ(browser->verticalScrollBar()->maximum(), 0);
  EXPECT_GE(browser->viewport()->height(), std::ceil(browser->document()->size().height()));
  bar()->setValue(bar()->value() + line_y("Line 100 of") - 200);
  settle();
  const int before = line_y("Line 100 of");
  EXPECT_NEAR(before, 200, 2);
  fake.release_stalls();
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(wait_until([&] { return !test_seam(window)._reveal_pending(); }));
  // The scrolls the ending answer queued run before the place is measured.
  QTest::qWait(200);
  const QList<MessageWidget*> shown = cards();
  ASSERT_FALSE(shown.isEmpty());
  browser = shown.last()->browser();
  EXPECT_TRUE(browser->toPlainText().contains("Line 299 of the long answer."));
  EXPECT_EQ(browser->verticalScrollBar()->maximum(), 0);
  EXPECT_GE(browser->viewport()->height(), std::ceil(browser->document()->size().height()));
  EXPECT_NEAR(line_y("Line 100 of"), before, 2) << "the view moved when the answer ended";
}

TEST_F(FollowTest, AScrollQueuedJustBeforeTheReaderScrollsDoesNotMoveThem) {
  struct Case {
    const char* name;
    bool scrolled_up;  // before the answer ends: its end then holds their place
  };
  const std::vector<Case> cases{
      {"following reader: the end of the answer queues a scroll to the bottom", false},
      {"reader scrolled up: the end of the answer queues a scroll back to their place", true},
  };
  open_window();
  window->resize(1000, 700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window->new_chat();
    settle();
    std::vector<std::string> deltas;
    for (int i = 0; i < 150; ++i)
      deltas.push_back("Line " + std::to_string(i) + " of the answer.\n\n");
    fake.push(Reply::stream({.deltas = deltas, .hold_after_deltas = 140}));
    send("Tell me more");
    ASSERT_TRUE(wait_until([&] { return test_seam(window).stream_text().count('\n') >= 280; }));
    QTest::qWait(200);
    ASSERT_TRUE(at_bottom());
    if (c.scrolled_up) {
      bar()->setValue(bar()->maximum() / 2);
      settle();
      ASSERT_FALSE(test_seam(window)._following_latest());
    }
    fake.release_stalls();
    // The answer has ended and the scroll it queued has not run yet: now the reader scrolls.
    ASSERT_TRUE(wait_until([&] {
      return !test_seam(window).busy() && test_seam(window)._bottom_scrolls_queued() > 0;
    }));
    const int before = bar()->value();
    const QPoint middle = test_seam(window).scroll()->viewport()->rect().center();
    QWheelEvent wheel(middle, test_seam(window).scroll()->viewport()->mapToGlobal(middle), QPoint(),
                      QPoint(0, 5 * 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(test_seam(window).scroll()->viewport(), &wheel);
    const int read_at = bar()->value();
    ASSERT_LT(read_at, before - 100);
    ASSERT_TRUE(wait_idle());
    QTest::qWait(200);
    settle();
    EXPECT_NEAR(bar()->value(), read_at, 2) << "a scroll queued before the reader's own moved them";
    EXPECT_FALSE(test_seam(window)._following_latest());
    EXPECT_TRUE(test_seam(window).jump_to_latest_button()->isVisible());
  }
}

}  // namespace
}  // namespace pellora::client::testing
