// Files dropped on the window, and files or an image pasted into the composer, attach as
// "＋ Attach" does: the same limits and warnings, the same chips; a pasted image becomes a PNG
// that reaches the model as an image. Real drag events through the application's own routing
// (from the widget under the pointer up to the window), the offscreen platform's clipboard, and
// a real backend with the fake Responses API behind it.
#include <QBuffer>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QUrl>

#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/widgets/offered_files.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/streaming_fixture.h"

namespace pellora::client::testing {
namespace {

class FileDropTest : public StreamingTest {
 protected:
  // A file of `size` bytes in the temp folder (sparse, so large sizes cost nothing).
  QString file(const QString& name, qint64 size, const QByteArray& content = {}) {
    const QString path = dir.filePath(name);
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    if (!content.isEmpty()) {
      out.write(content);
    } else {
      EXPECT_TRUE(out.resize(size));
    }
    return path;
  }

  static QMimeData* files_data(const QStringList& paths) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
    data->setUrls(urls);
    // File managers put the paths in as text too; they must not end up typed.
    data->setText(paths.join('\n'));
    return data;
  }

  // Drags `data` over `target` and drops it there, as the window system would deliver it:
  // the events go to the widget under the pointer and travel up to one that takes them.
  // Whether the drop was taken.
  bool drop_on(QWidget* target, QMimeData* data) {
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    const bool taken = enter.isAccepted();
    if (taken) {
      QDropEvent drop(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(target, &drop);
      taken_drop = drop.isAccepted();
    }
    settle();
    delete data;
    return taken;
  }

  void paste_into_composer(QMimeData* data) {
    QGuiApplication::clipboard()->setMimeData(data);
    test_seam(window).composer()->setFocus();
    QTest::keyClick(test_seam(window).composer(), Qt::Key_V, Qt::ControlModifier);
    settle();
  }

  QStringList attached_names() const {
    QStringList names;
    for (const Attachment& item : test_seam(window).pending_attachments()) names << item.filename;
    return names;
  }

  QStringList chip_texts() const {
    QStringList out;
    for (int i = 0; i < test_seam(window).attachment_row()->count(); ++i) {
      if (auto* chip =
              qobject_cast<QPushButton*>(test_seam(window).attachment_row()->itemAt(i)->widget())) {
        out << chip->text();
      }
    }
    return out;
  }

  QStringList warnings() const {
    QStringList texts;
    for (const DialogRecord& record : DialogSeam::shown(DialogKind::Warning)) {
      EXPECT_EQ(record.title, "Pellora");
      texts << record.text;
    }
    return texts;
  }

  // Removes every pending file through its chip.
  void clear_pending() {
    while (!chip_texts().isEmpty()) {
      qobject_cast<QPushButton*>(test_seam(window).attachment_row()->itemAt(0)->widget())->click();
      settle();
    }
  }

  QWidget* conversation() const { return test_seam(window).scroll()->viewport(); }

  bool taken_drop = false;
};

QImage sample_image() {
  QImage image(40, 24, QImage::Format_ARGB32);
  image.fill(QColor(20, 120, 200));
  image.setPixelColor(3, 5, QColor(250, 10, 10));
  return image;
}

TEST_F(FileDropTest, DroppedAndPastedFilesMeetTheLimitsOfAttach) {
  open_window();
  window->new_chat();
  settle();
  const QString notes = file("notes.md", 0, "# Notes");
  const QString table = file("table.csv", 0, "a,b\n1,2\n");
  const QString big = file("big.bin", MAX_ATTACHMENT_BYTES + 1);
  const QString half_a = file("half-a.bin", MAX_ATTACHMENT_BYTES);
  const QString half_b = file("half-b.bin", MAX_ATTACHMENT_BYTES);
  const QString missing = dir.filePath("gone.txt");
  struct Case {
    const char* name;
    std::function<void()> offer;
    QStringList attached;
    QStringList warnings;
  };
  const Case cases[] = {
      {"two files dropped on the conversation",
       [&] {
         EXPECT_TRUE(drop_on(conversation(), files_data({notes, table})));
       },
       {"notes.md", "table.csv"},
       {}},
      {"a file dropped on the composer",
       [&] { EXPECT_TRUE(drop_on(test_seam(window).composer()->viewport(), files_data({notes}))); },
       {"notes.md"},
       {}},
      {"a file pasted into the composer",
       [&] { paste_into_composer(files_data({table})); },
       {"table.csv"},
       {}},
      {"a file over the per-file limit",
       [&] {
         drop_on(conversation(), files_data({big, notes}));
       },
       {"notes.md"},
       {"big.bin is larger than 15 MiB."}},
      {"files over the total end the drop, earlier ones stay",
       [&] {
         drop_on(conversation(), files_data({half_a, half_b, notes}));
       },
       {"half-a.bin"},
       {"The combined attachment limit is 25 MiB per message."}},
      {"a file that cannot be read",
       [&] {
         drop_on(conversation(), files_data({missing, notes}));
       },
       {"notes.md"},
       {"Could not read gone.txt: No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_pending();
    DialogSeam::clear();
    test_seam(window).composer()->setPlainText("typed");
    c.offer();
    EXPECT_EQ(attached_names(), c.attached);
    QStringList chips;
    for (const QString& name : c.attached) chips << name + QString::fromUtf8("  \u00D7");
    EXPECT_EQ(chip_texts(), chips);
    EXPECT_EQ(warnings(), c.warnings);
    // A file's path is never typed into the message.
    EXPECT_EQ(test_seam(window).composer()->toPlainText(), "typed");
  }
}

TEST_F(FileDropTest, WhatIsNoFileStaysTextAndIsNotTakenAsADrop) {
  open_window();
  window->new_chat();
  settle();
  auto web_link = [] {
    auto* data = new QMimeData;
    data->setUrls({QUrl("https://example.org/report.pdf")});
    data->setText("https://example.org/report.pdf");
    return data;
  };
  EXPECT_FALSE(drop_on(conversation(), web_link()));
  auto* text = new QMimeData;
  text->setText("plain words");
  paste_into_composer(text);
  EXPECT_EQ(test_seam(window).composer()->toPlainText(), "plain words");
  EXPECT_TRUE(test_seam(window).pending_attachments().isEmpty());
  EXPECT_EQ(DialogSeam::count(DialogKind::Warning), 0);
}

TEST_F(FileDropTest, NoDropWhereAttachIsNotOffered) {
  const QString notes = file("notes.md", 0, "# Notes");
  open_window();
  // The empty page has no composer and no chip row.
  EXPECT_FALSE(drop_on(test_seam(window).empty_page(), files_data({notes})));
  EXPECT_TRUE(test_seam(window).pending_attachments().isEmpty());

  // During an interview the composer is hidden: a file offered then is not kept.
  fake.push(Reply::output_text(nlohmann::json{
      {"status", "question"},
      {"topic", "city"},
      {"question_type", "open_text"},
      {"question", "Which city?"},
      {"options", nlohmann::json::array()},
      {"allows_custom", true},
      {"reason", ""},
      {"final_prompt", ""},
      {"summary", ""}}.dump()));
  window->new_chat();
  test_seam(window).composer()->setPlainText("Plan a trip");
  test_seam(window).clarify_button()->click();
  ASSERT_TRUE(wait_until([&] { return !test_seam(window).busy(); }));
  settle();
  EXPECT_FALSE(drop_on(conversation(), files_data({notes})));
  EXPECT_TRUE(test_seam(window).pending_attachments().isEmpty());
}

TEST_F(FileDropTest, APastedImageIsSentAsAPngImage) {
  fake.push(Reply::stream({.deltas = {"A blue picture."}}));
  open_window();
  window->new_chat();
  settle();
  const QImage image = sample_image();
  auto* data = new QMimeData;
  data->setImageData(image);
  paste_into_composer(data);
  ASSERT_EQ(test_seam(window).pending_attachments().size(), 1);
  const Attachment pasted = test_seam(window).pending_attachments()[0];
  EXPECT_TRUE(pasted.filename.startsWith("Pasted image ")) << pasted.filename.toStdString();
  EXPECT_TRUE(pasted.filename.endsWith(".png")) << pasted.filename.toStdString();
  EXPECT_EQ(pasted.mime_type, "image/png");
  const QByteArray bytes = QByteArray::fromBase64(pasted.data_base64.toLatin1());
  EXPECT_EQ(pasted.size, bytes.size());
  QImage decoded;
  ASSERT_TRUE(decoded.loadFromData(bytes, "PNG"));
  EXPECT_EQ(decoded.convertToFormat(QImage::Format_ARGB32), image);
  EXPECT_TRUE(test_seam(window).composer()->toPlainText().isEmpty());

  // A second paste of the same second gets a name of its own.
  auto* again = new QMimeData;
  again->setImageData(image);
  paste_into_composer(again);
  ASSERT_EQ(test_seam(window).pending_attachments().size(), 2);
  EXPECT_NE(test_seam(window).pending_attachments()[1].filename, pasted.filename);
  qobject_cast<QPushButton*>(test_seam(window).attachment_row()->itemAt(1)->widget())->click();
  settle();

  send("What is in the picture?");
  ASSERT_TRUE(wait_idle());
  const std::string request = upstream_request(0);
  EXPECT_NE(request.find("\"input_image\""), std::string::npos) << request.substr(0, 400);
  EXPECT_NE(request.find("data:image/png;base64," + pasted.data_base64.left(40).toStdString()),
            std::string::npos);
  // The sent message keeps the picture's name as a chip.
  const auto rows = store->messages(*test_seam(window).current_chat_id());
  ASSERT_FALSE(rows.empty());
  ASSERT_EQ(rows[0].attachments.size(), 1);
  EXPECT_EQ(rows[0].attachments[0].toObject().value("name").toString(), pasted.filename);
  EXPECT_EQ(rows[0].attachments[0].toObject().value("type").toString(), "image/png");
}

TEST(PastedImageNameTest, NamesTheMomentAndNeverRepeatsAPendingName) {
  const QDateTime when(QDate(2026, 12, 21), QTime(17, 30, 5));
  struct Case {
    QStringList taken;
    const char* name;
  } cases[] = {
      {{}, "Pasted image 2026-12-21 17.30.05.png"},
      {{"notes.md"}, "Pasted image 2026-12-21 17.30.05.png"},
      {{"Pasted image 2026-12-21 17.30.05.png"}, "Pasted image 2026-12-21 17.30.05 (2).png"},
      {{"Pasted image 2026-12-21 17.30.05.png", "Pasted image 2026-12-21 17.30.05 (2).png"},
       "Pasted image 2026-12-21 17.30.05 (3).png"},
  };
  for (const Case& c : cases) EXPECT_EQ(pasted_image_name(when, c.taken), c.name);
}

TEST(PastedImageTest, ALargeImageMeetsThePerFileLimit) {
  // Noise does not compress: well over 15 MiB as PNG.
  QImage noise(2600, 2000, QImage::Format_ARGB32);
  quint32 seed = 12345;
  for (int y = 0; y < noise.height(); ++y) {
    auto* line = reinterpret_cast<quint32*>(noise.scanLine(y));
    for (int x = 0; x < noise.width(); ++x) {
      seed = seed * 1664525u + 1013904223u;
      line[x] = seed;
    }
  }
  const AttachmentPick pick = pick_pasted_image(noise, "Pasted image.png", 0);
  EXPECT_TRUE(pick.accepted.isEmpty());
  EXPECT_EQ(pick.warnings, QStringList{"Pasted image.png is larger than 15 MiB."});
  const AttachmentPick small = pick_pasted_image(sample_image(), "p.png", 0);
  ASSERT_EQ(small.accepted.size(), 1);
  EXPECT_TRUE(small.warnings.isEmpty());
  const AttachmentPick over_total =
      pick_pasted_image(sample_image(), "p.png", MAX_TOTAL_ATTACHMENT_BYTES);
  EXPECT_TRUE(over_total.accepted.isEmpty());
  EXPECT_EQ(over_total.warnings,
            QStringList{"The combined attachment limit is 25 MiB per message."});
}

}  // namespace
}  // namespace pellora::client::testing
