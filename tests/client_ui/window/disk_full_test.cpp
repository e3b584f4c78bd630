// A store that runs out of room, for real: the process may not grow files past a limit just
// above the store's present size (a size-limited file), so the next write of the question
// fails as on a full disk. A new chat is created with its first message in one transaction:
// nothing is left behind, and the composer keeps the text for another try.
#include <sys/resource.h>

#include <QFileInfo>
#include <csignal>

#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/main_window_fixture.h"

namespace pellora::client::testing {
namespace {

class DiskFullTest : public MainWindowTest {
 protected:
  // Runs `act` while no file may grow past the store's largest file plus a little.
  void with_full_disk(const std::function<void()>& act) {
    qint64 largest = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      largest = std::max(largest, QFileInfo(dir.filePath(QString("pellora.db") + suffix)).size());
    }
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = static_cast<rlim_t>(largest + 8192);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    act();
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
  }
};

TEST_F(DiskFullTest, NoEmptyChatIsLeftWhenTheFirstQuestionCannotBeStored) {
  open_window();
  window->new_chat();
  // Larger than everything stored so far, so its write must grow a file past the limit.
  const QString question = "Plan my week. " + QString("details ").repeated(200000);
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"Send now",
       [&] {
         test_seam(window).composer()->setPlainText(question);
         test_seam(window).send_button()->click();
       }},
      {"Clarify",
       [&] {
         test_seam(window).composer()->setPlainText(question);
         test_seam(window).clarify_button()->click();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialogSeam::clear();
    with_full_disk(c.act);
    settle();
    EXPECT_TRUE(store->chats(user_id).empty()) << "an empty chat was left behind";
    EXPECT_FALSE(test_seam(window).current_chat_id());
    EXPECT_EQ(test_seam(window).chat_list()->count(), 0);
    EXPECT_EQ(test_seam(window).composer()->toPlainText(), question);
    EXPECT_FALSE(test_seam(window).busy());
    ASSERT_EQ(DialogSeam::count(DialogKind::Warning), 1);
    EXPECT_FALSE(DialogSeam::last(DialogKind::Warning).text.isEmpty());
  }

  // With room again, the same text goes through and makes one chat.
  DialogSeam::clear();
  test_seam(window).composer()->setPlainText("Plan my week.");
  test_seam(window).send_button()->click();
  settle();
  ASSERT_EQ(store->chats(user_id).size(), 1u);
  EXPECT_EQ(store->messages(store->chats(user_id)[0].id).size(), 1u);
}

}  // namespace
}  // namespace pellora::client::testing
