// A writer killed with SIGKILL in the middle of many operations leaves a sound file in which
// every operation is either whole or absent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>

#include "store_test_util.h"

namespace pellora::client {
namespace {

using namespace pellora::client::testing;

// The child: adds an assistant message and then a second variant to it, over and over, writing
// one byte to the pipe after each finished operation. It never returns.
[[noreturn]] void write_until_killed(const QString& path, const QString& chat_id, int pipe_fd) {
  try {
    Database db(path, unique_service());
    for (int i = 0;; ++i) {
      const QString id = db.add_message(chat_id, "assistant", QStringLiteral("first %1").arg(i),
                                        "m", QJsonArray{QJsonObject{{"title", "t"}, {"url", "u"}}});
      if (write(pipe_fd, "m", 1) != 1) _exit(3);
      db.add_variant(id, QStringLiteral("second %1 ").arg(i).repeated(40), "m2", {});
      if (write(pipe_fd, "v", 1) != 1) _exit(3);
    }
  } catch (...) {
    _exit(2);
  }
}

class Atomicity : public StoreFixture {};

TEST_F(Atomicity, KilledWriterLeavesWholeOperations) {
  const qint64 user_id = db->create_user("k@example.com", "password1", "Q", "ab");
  const QString chat_id = db->create_chat(user_id, "m", true);
  db.reset();

  for (const int kill_after : {1, 57, 400}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      write_until_killed(path, chat_id, fds[1]);
    }
    close(fds[1]);
    int done = 0;
    char buffer[64];
    while (done < kill_after) {
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      ASSERT_GT(n, 0) << "the writer stopped early";
      done += static_cast<int>(n);
    }
    kill(child, SIGKILL);  // most likely in the middle of the next operation
    int status = 0;
    waitpid(child, &status, 0);
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);

    RawDb r = raw();
    EXPECT_EQ(r.scalar("PRAGMA integrity_check"), "ok") << kill_after;
    EXPECT_EQ(r.scalar("PRAGMA foreign_key_check"), "<none>") << kill_after;

    Database reopened(path, unique_service());
    const auto rows = reopened.messages(chat_id);
    ASSERT_GE(static_cast<int>(rows.size()), kill_after / 2) << kill_after;
    for (size_t i = 0; i < rows.size(); ++i) {
      const MessageRow& m = rows[i];
      EXPECT_EQ(m.sequence, static_cast<qint64>(i) + 1);  // no gap, no duplicate
      // add_variant is whole: either one variant with its sources, or two with the new model.
      ASSERT_TRUE(m.variants.size() == 1 || m.variants.size() == 2)
          << m.variants_json.toStdString();
      EXPECT_EQ(m.active_variant, m.variants.size() - 1);
      EXPECT_EQ(m.content, m.variants.at(m.active_variant));
      EXPECT_EQ(m.model, m.variants.size() == 1 ? "m" : "m2");
      EXPECT_EQ(m.sources.size(), m.variants.size() == 1 ? 1 : 0);
      EXPECT_FALSE(QJsonDocument::fromJson(m.variants_json.toUtf8()).isNull());
    }
    // add_message is whole: the chat was touched in the same transaction as the last insert.
    EXPECT_EQ(reopened.chat(chat_id)->updated_at.toStdString(),
              r.scalar("SELECT MAX(created_at) FROM messages"));
  }
}

}  // namespace
}  // namespace pellora::client
