// The export's file name and its atomic write.
#include "client/core/chat_export.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace pellora::client {
namespace {

TEST(ExportFileName, SafeOnEveryFileSystem) {
  const struct {
    const char* title;
    const char* name;
  } cases[] = {
      {"Plan", "Plan.md"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a-b-c-d-e-f-g-h-i-j.md"},
      {"tab\there\nnew line", "tab-here-new line.md"},
      {"  spaced    out  ", "spaced out.md"},
      {"", "Chat.md"},
      {"...", "Chat.md"},
      {".hidden", "hidden.md"},
      {"ends with dots...", "ends with dots.md"},
      {"CON", "_CON.md"},
      {"lpt1.txt", "_lpt1.txt.md"},
      {"console", "console.md"},
      {"Grüße 東京", "Grüße 東京.md"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(export_file_name(QString::fromUtf8(tc.title)).toStdString(), tc.name) << tc.title;
  }
  EXPECT_EQ(export_file_name(QString(200, QChar('x'))), QString(80, QChar('x')) + ".md");
  // A cut never splits a character in two.
  const QString emoji = export_file_name(QString("a") + QString::fromUtf8("😀").repeated(50));
  EXPECT_EQ(emoji, QString("a") + QString::fromUtf8("😀").repeated(39) + ".md");
}

TEST(WriteFileAtomically, ReplacesWholeOrLeavesEverythingAsItWas) {
  QTemporaryDir dir;
  const QString path = dir.filePath("chat.md");
  EXPECT_FALSE(write_file_atomically(path, QString::fromUtf8("first — ünïcode\n")));
  QFile read(path);
  ASSERT_TRUE(read.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(read.readAll()), QString::fromUtf8("first — ünïcode\n"));
  read.close();
  // A folder that does not exist: the reason comes back, nothing is made.
  const auto failed = write_file_atomically(dir.filePath("missing/chat.md"), "x");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->isEmpty());
  EXPECT_FALSE(QDir(dir.filePath("missing")).exists());
  // The target is a folder: refused, and the folder stays.
  QDir(dir.path()).mkdir("folder.md");
  EXPECT_TRUE(write_file_atomically(dir.filePath("folder.md"), "x"));
  EXPECT_TRUE(QFileInfo(dir.filePath("folder.md")).isDir());
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"chat.md"});
}

}  // namespace
}  // namespace pellora::client
