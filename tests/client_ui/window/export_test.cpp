// "Export…": the chat written as Markdown through the save dialog, read back by parsing the
// file; failures warn and leave no half-written file.
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <csignal>

#include "client/core/chat_export.h"
#include "client/core/markdown_text.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/main_window_fixture.h"

namespace pellora::client::testing {
namespace {

struct ReadMessage {
  QString role;
  QString model;
  QString time;
  QString text;
  QJsonArray sources;
};

struct ReadChat {
  QString title;
  std::vector<ReadMessage> messages;
};

QString unescape_link_text(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text.at(i) == QChar('\\') && i + 1 < text.size()) ++i;
    out += text.at(i);
  }
  return out;
}

// Reads an exported file the way its format is written: the marker named in the header starts
// each message, a heading line and a blank line follow, the time line and a blank line, then
// the text and a blank line; a "closed" marker after a text says its last line closes a fence.
ReadChat read_export(const QString& markdown) {
  ReadChat chat;
  const qsizetype title_end = markdown.indexOf('\n');
  EXPECT_TRUE(markdown.startsWith("# "));
  chat.title = markdown.mid(2, title_end - 2);
  const QRegularExpressionMatch header =
      QRegularExpression("<!-- pellora-export marker=(\\S+) -->\n\n").match(markdown);
  EXPECT_TRUE(header.hasMatch());
  const QString start = "<!-- " + header.captured(1) + " ";
  qsizetype at = markdown.indexOf(start, header.capturedEnd());
  while (at >= 0) {
    const qsizetype next = markdown.indexOf(start, at + 1);
    const QString section = markdown.mid(at, next < 0 ? -1 : next - at);
    const qsizetype line_end = section.indexOf('\n');
    const QString kind = section.mid(start.size(), line_end - start.size()).chopped(4);
    const QString body = section.mid(line_end + 1);
    if (kind == "closed") {
      // The export closed a fence the text left open: the closing line is not the text's.
      EXPECT_FALSE(chat.messages.empty());
      QString& text = chat.messages.back().text;
      text.truncate(text.lastIndexOf('\n'));
    } else if (kind == "sources") {
      const QRegularExpression item("^- \\[(.*)\\]\\(<(.*)>\\)$");
      for (const QString& line : body.split('\n')) {
        const auto m = item.match(line);
        if (!m.hasMatch()) continue;
        chat.messages.back().sources.append(
            QJsonObject{{"title", unescape_link_text(m.captured(1))},
                        {"url", QUrl::fromEncoded(m.captured(2).toUtf8()).toString()}});
      }
    } else {
      ReadMessage message;
      message.role = kind;
      const qsizetype heading_end = body.indexOf("\n\n");
      const QString heading = body.left(heading_end);
      if (heading.startsWith(QString::fromUtf8("### Pellora AI · "))) {
        message.model = heading.mid(QString::fromUtf8("### Pellora AI · ").size());
      }
      EXPECT_TRUE(body.endsWith("\n\n")) << body.toStdString();
      const qsizetype time_end = body.indexOf("\n\n", heading_end + 2);
      message.time = body.mid(heading_end + 2, time_end - heading_end - 2);
      message.text = body.mid(time_end + 2).chopped(2);
      chat.messages.push_back(message);
    }
    at = next;
  }
  return chat;
}

QString read_file(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  return QString::fromUtf8(file.readAll());
}

class ExportTest : public MainWindowTest {
 protected:
  QStringList files_in(const QString& folder) const {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
  }
};

TEST_F(ExportTest, WritesTheChatAsMarkdownThatReadsBackTheSame) {
  const QString title = QString::fromUtf8("Plan: a/b <c> \"d\"? — Grüße");
  const QString id = make_chat(title);
  const QStringList texts = {
      // Markdown, HTML-looking text, the export's own marker, fences and non-ASCII text.
      QString::fromUtf8("# Not a heading of the file\n<b>bold?</b> <!-- pellora-message user -->\n"
                        "```\nfenced\n```\n東京 😀 Grüße\n"),
      QString::fromUtf8("Answer with ### heading\n\n```python\nprint('x')\n```\n\n> quote\n"),
      "  leading blanks and trailing newlines\n\n\n",
  };
  store->add_message(id, "user", texts[0]);
  const QString answer = store->add_message(
      id, "assistant", "first variant", "gpt-5.4-nano",
      QJsonArray{QJsonObject{{"title", "Docs [v2] \\ x"}, {"url", "https://ex.com/a b?q=<1>"}},
                 QJsonObject{{"title", ""}, {"url", "https://ex.com/b"}}});
  store->add_variant(
      answer, texts[1], "gpt-5.4",
      QJsonArray{QJsonObject{{"title", "Docs [v2] \\ x"}, {"url", "https://ex.com/a b?q=<1>"}},
                 QJsonObject{{"title", ""}, {"url", "https://ex.com/b"}}});
  store->add_message(id, "user", texts[2]);
  open_window();

  const QString path = dir.filePath("export/out.md");
  QDir(dir.path()).mkdir("export");
  DialogSeam::answer_save_file(path);
  test_seam(window)._chat_menu_action(id, PelloraMainWindow::ChatMenuChoice::Export);
  const DialogRecord asked = DialogSeam::last(DialogKind::SaveFile);
  EXPECT_EQ(asked.title, "Export chat");
  EXPECT_EQ(QFileInfo(asked.text).fileName(), export_file_name(title));
  EXPECT_EQ(QFileInfo(asked.text).fileName(), QString::fromUtf8("Plan- a-b -c- -d-- — Grüße.md"));
  EXPECT_EQ(DialogSeam::count(DialogKind::Warning), 0);
  EXPECT_EQ(files_in(dir.filePath("export")), QStringList{"out.md"});

  const ReadChat read = read_export(read_file(path));
  EXPECT_EQ(read.title, title);
  const std::vector<MessageRow> rows = store->messages(id);
  ASSERT_EQ(read.messages.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(read.messages[i].role, rows[i].role) << i;
    EXPECT_EQ(read.messages[i].text, rows[i].content) << i;
    EXPECT_EQ(read.messages[i].model, rows[i].model) << i;
    QJsonArray expected;
    for (const QJsonValue& s : rows[i].sources) {
      QJsonObject o = s.toObject();
      if (o.value("title").toString().isEmpty()) o["title"] = o.value("url");
      // The same address, as the reader's URL parser writes it.
      o["url"] = QUrl(o.value("url").toString()).toString();
      expected.append(o);
    }
    EXPECT_EQ(read.messages[i].sources, expected)
        << i << " " << QJsonDocument(read.messages[i].sources).toJson().toStdString();
  }
  EXPECT_EQ(read.messages[1].text, texts[1]);  // the shown variant
  EXPECT_EQ(read.messages[1].model, "gpt-5.4");

  // Exporting again replaces the file whole.
  store->add_message(id, "assistant", "one more", "gpt-5.4");
  DialogSeam::answer_save_file(path);
  test_seam(window)._chat_menu_action(id, PelloraMainWindow::ChatMenuChoice::Export);
  EXPECT_EQ(read_export(read_file(path)).messages.size(), 4u);
  EXPECT_EQ(files_in(dir.filePath("export")), QStringList{"out.md"});
}

// An answer cut off inside a code block: the block is closed before the next message, so the
// rest of the chat is not swallowed into it, and the text still reads back as stored. Every
// message names its time.
TEST_F(ExportTest, AnOpenCodeBlockIsClosedAndEachMessageNamesItsTime) {
  const QString id = make_chat("Cut off");
  const QStringList texts = {
      "Show me code",
      "Here:\n\n```cpp\nint x = 1;",        // stopped inside the block
      "And with tildes?",
      "~~~~\ncode\n```\nstill code\n",      // a longer tilde fence, backticks inside
      "```\nclosed\n```",                   // closed: nothing added
  };
  for (int i = 0; i < texts.size(); ++i) {
    store->add_message(id, i % 2 == 0 ? "user" : "assistant", texts[i], "gpt-5.4");
  }
  exec_sql(dir.filePath("pellora.db"),
           "UPDATE messages SET created_at = '2026-03-04T05:06:07+00:00' WHERE sequence = 1;");
  open_window();
  const QString path = dir.filePath("cut.md");
  DialogSeam::answer_save_file(path);
  test_seam(window)._chat_menu_action(id, PelloraMainWindow::ChatMenuChoice::Export);
  const QString file = read_file(path);

  EXPECT_EQ(open_fence_closer(file), "");
  const QList<FencedBlock> blocks = fenced_code_blocks(file);
  ASSERT_EQ(blocks.size(), 3) << file.toStdString();
  EXPECT_EQ(blocks[0].code, "int x = 1;");
  EXPECT_EQ(blocks[1].code, "code\n```\nstill code\n");
  EXPECT_EQ(blocks[2].code, "closed");
  EXPECT_EQ(file.count("closed -->"), 2);
  // The next message's heading is outside the block.
  EXPECT_TRUE(file.contains("int x = 1;\n```\n\n<!-- pellora-message closed -->\n\n"
                            "<!-- pellora-message user -->\n### You\n"))
      << file.toStdString();

  const ReadChat read = read_export(file);
  const std::vector<MessageRow> rows = store->messages(id);
  ASSERT_EQ(read.messages.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(read.messages[i].text, rows[i].content) << i;
    EXPECT_EQ(read.messages[i].time, message_time_line(rows[i].created_at)) << i;
    EXPECT_TRUE(read.messages[i].time.endsWith(" UTC*")) << i;
  }
  EXPECT_EQ(read.messages[0].time, "*2026-03-04 05:06 UTC*");
}

TEST_F(ExportTest, CancelWritesNothingAndFailuresWarnAndLeaveNoPartialFile) {
  const QString id = make_chat("Big");
  store->add_message(id, "user", QString("x").repeated(20000));
  open_window();
  const QString folder = dir.filePath("out");
  QDir(dir.path()).mkdir("out");

  DialogSeam::answer_save_file("");  // Cancel
  test_seam(window)._chat_menu_action(id, PelloraMainWindow::ChatMenuChoice::Export);
  EXPECT_TRUE(files_in(folder).isEmpty());
  EXPECT_EQ(DialogSeam::count(DialogKind::Warning), 0);

  // A folder that is gone.
  DialogSeam::answer_save_file(dir.filePath("gone/chat.md"));
  test_seam(window)._chat_menu_action(id, PelloraMainWindow::ChatMenuChoice::Export);
  ASSERT_EQ(DialogSeam::count(DialogKind::Warning), 1);
  EXPECT_EQ(DialogSeam::last(DialogKind::Warning).title, "Pellora");
  EXPECT_TRUE(
      DialogSeam::last(DialogKind::Warning).text.startsWith("The chat could not be exported to "));
  EXPECT_FALSE(QDir(dir.filePath("gone")).exists());

  // The disk fills up part way: the earlier file stays as it was and no piece is left.
  const QString kept = QDir(folder).filePath("chat.md");
  {
    QFile file(kept);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("earlier export\n");
  }
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  DialogSeam::answer_save_file(kept);
  test_seam(window)._chat_menu_action(id, PelloraMainWindow::ChatMenuChoice::Export);
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_EQ(DialogSeam::count(DialogKind::Warning), 2);
  EXPECT_EQ(read_file(kept), "earlier export\n");
  EXPECT_EQ(files_in(folder), QStringList{"chat.md"});
}

}  // namespace
}  // namespace pellora::client::testing
