// One running program per data folder, with real processes: this test program started again as
// a child that claims the folder. The second start raises the first and ends; a first start
// that hangs leaves the second saying so; a lock left by a killed run is taken over.
#include "client/core/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "tests/support/child_process.h"
#include "tests/support/wait_until.h"

namespace pellora::client {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

constexpr char CHILD_FOLDER[] = "PELLORA_INSTANCE_TEST_FOLDER";

// The child's side: claims the folder and says what happened; the first holder then waits,
// printing "activated" for every later start that reaches it.
TEST(SingleInstanceChild, Run) {
  const char* folder = std::getenv(CHILD_FOLDER);
  if (folder == nullptr) GTEST_SKIP() << "run by SingleInstance tests only";
  int argc = 1;
  char name[] = "single_instance_child";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  SingleInstance instance(QString::fromUtf8(folder));
  const SingleInstance::Claim claim = instance.claim(1500);
  const char* said = claim == SingleInstance::Claim::first          ? "first"
                     : claim == SingleInstance::Claim::raised_other ? "raised_other"
                                                                    : "other_silent";
  std::printf("%s\n", said);
  std::fflush(stdout);
  if (claim != SingleInstance::Claim::first) return;
  QObject::connect(&instance, &SingleInstance::activation_requested, [] {
    std::printf("activated\n");
    std::fflush(stdout);
  });
  QCoreApplication::exec();  // until the test ends it
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> start(const std::string& log_name) {
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    EXPECT_GT(n, 0);
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{self, "--gtest_filter=SingleInstanceChild.Run"},
        std::map<std::string, std::optional<std::string>>{
            {CHILD_FOLDER, dir.path().toStdString()}, {"QT_QPA_PLATFORM", "offscreen"}},
        std::filesystem::path(dir.path().toStdString()) / (log_name + ".log"));
  }
  static bool says(ChildProcess& child, const std::string& word) {
    return test_support::wait_until(
        [&] { return child.log().find(word + "\n") != std::string::npos; }, 15s);
  }
  static int count(const std::string& text, const std::string& word) {
    int found = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
      ++found;
    return found;
  }

  QTemporaryDir dir;
};

TEST_F(SingleInstanceTest, TheSecondStartRaisesTheFirstAndEnds) {
  auto first = start("first");
  ASSERT_TRUE(says(*first, "first")) << first->log();
  EXPECT_TRUE(QFile::exists(dir.filePath("pellora.lock")));
  for (int i = 0; i < 2; ++i) {
    auto second = start("second-" + std::to_string(i));
    ASSERT_TRUE(says(*second, "raised_other")) << second->log();
    EXPECT_EQ(second->wait(15s), 0);
  }
  ASSERT_TRUE(test_support::wait_until([&] { return count(first->log(), "activated") == 2; }, 15s))
      << first->log();
  EXPECT_TRUE(first->running());
}

TEST_F(SingleInstanceTest, AFirstStartThatDoesNotAnswerLeavesTheSecondSayingSo) {
  auto first = start("first");
  ASSERT_TRUE(says(*first, "first")) << first->log();
  first->signal(SIGSTOP);  // alive and holding the lock, but answering nothing
  auto second = start("second");
  const bool silent = says(*second, "other_silent");
  first->signal(SIGCONT);
  ASSERT_TRUE(silent) << second->log();
  EXPECT_EQ(second->wait(15s), 0);
  EXPECT_EQ(count(first->log(), "first\n"), 1);
}

TEST_F(SingleInstanceTest, ALockLeftByAKilledRunIsTakenOver) {
  auto first = start("first");
  ASSERT_TRUE(says(*first, "first")) << first->log();
  first->signal(SIGKILL);
  first->wait(15s);
  ASSERT_TRUE(QFile::exists(dir.filePath("pellora.lock")));  // left behind by the crash
  auto next = start("next");
  ASSERT_TRUE(says(*next, "first")) << next->log();
  // And the new holder answers later starts.
  auto third = start("third");
  ASSERT_TRUE(says(*third, "raised_other")) << third->log();
}

TEST(SingleInstanceName, SameFolderSameNameOtherFolderOtherName) {
  QTemporaryDir a;
  QTemporaryDir b;
  EXPECT_EQ(SingleInstance::socket_name(a.path()), SingleInstance::socket_name(a.path() + "/."));
  EXPECT_NE(SingleInstance::socket_name(a.path()), SingleInstance::socket_name(b.path()));
  EXPECT_TRUE(SingleInstance::socket_name(a.path()).startsWith("pellora-"));
}

}  // namespace
}  // namespace pellora::client
