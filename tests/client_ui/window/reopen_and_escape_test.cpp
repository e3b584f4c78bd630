// The window after a restart opens on the chat that was open, or on the list's first row when
// that chat is gone (not on "Start your first chat"), and Escape in a filled search field
// clears the search.
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTest>

#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/main_window_fixture.h"

namespace pellora::client::testing {
namespace {

class ReopenTest : public MainWindowTest {};

TEST_F(ReopenTest, TheLastOpenChatOpensAgainAfterARestart) {
  const QString first = make_chat("First");
  const QString second = make_chat("Second");
  store->add_message(second, "user", "kept question");
  // Not the newest: the list's first row because it is pinned.
  const QString pinned = make_chat("Pinned", /*pinned=*/true);
  open_window();
  EXPECT_EQ(test_seam(window).content_stack()->currentWidget(), test_seam(window).empty_page());
  window->load_chat(second);
  settle();

  struct Case {
    const char* name;
    std::function<void()> before_restart;
    std::optional<QString> opens;  // absent: the empty page
  };
  const Case cases[] = {
      {"the open chat", [] {}, second},
      {"another chat opened last", [&] { window->load_chat(first); }, first},
      {"the last chat deleted meanwhile: the first row opens", [&] { store->delete_chat(first); },
       pinned},
      {"the last chat and the first row deleted: the next first row",
       [&] { store->delete_chat(pinned); }, second},
      {"the last chat deleted and none left", [&] { store->delete_chat(second); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before_restart();
    settle();
    window.reset();
    settle();
    open_window();
    settle();
    if (c.opens) {
      ASSERT_TRUE(test_seam(window).current_chat_id());
      EXPECT_EQ(*test_seam(window).current_chat_id(), *c.opens);
      EXPECT_EQ(test_seam(window).content_stack()->currentWidget(), test_seam(window).chat_page());
      EXPECT_EQ(test_seam(window).chat_title()->text(), store->chat(*c.opens)->title);
    } else {
      EXPECT_FALSE(test_seam(window).current_chat_id());
      EXPECT_EQ(test_seam(window).content_stack()->currentWidget(), test_seam(window).empty_page());
    }
  }
}

TEST_F(ReopenTest, EscapeInTheSearchFieldClearsIt) {
  make_chat("Alpha");
  make_chat("Beta");
  open_window();
  QLineEdit* box = test_seam(window).search_box();
  box->setFocus();
  QTest::keyClicks(box, "Alp");
  settle();
  EXPECT_EQ(test_seam(window).chat_list()->count(), 1);
  QTest::keyClick(box, Qt::Key_Escape);
  settle();
  EXPECT_EQ(box->text(), "");
  EXPECT_EQ(test_seam(window).chat_list()->count(), 2);
  EXPECT_TRUE(box->hasFocus());
}

}  // namespace
}  // namespace pellora::client::testing
