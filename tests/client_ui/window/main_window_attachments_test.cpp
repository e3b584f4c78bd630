// Attaching files to the next message: the dialog, the size limits and their warnings, media
// types, the wire form and the chip row.
#include <QLabel>
#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QJsonObject>

#include "client/ui/cards/message_widget.h"
#include "client/ui/widgets/enter_text_edit.h"
#include "client/ui/window/main_window_test_seam.h"
#include "tests/client_ui/window/main_window_fixture.h"

namespace pellora::client::testing {
namespace {

// Drives the composer's attach button through a scripted file dialog and checks the pending list,
// the chip row, the warnings and, after sending, the store. The usual path is that file() makes a
// file in the temp folder, pick() queues the paths as the dialog's answer and clicks the button,
// and attached_names() and warnings() read the result back. Pending files live in the window and
// warnings in DialogSeam, so both carry over from one pick to the next until something clears
// them. open_window() has to come before the first pick.
class AttachmentsTest : public MainWindowTest {
 protected:
  // A file of `size` bytes in the temp folder (sparse, so large sizes cost nothing).
  QString file(const QString& name, qint64 size, const QByteArray& content = {}) {
    // `size` counts only when `content` is empty; otherwise the file is as long as its content, so
    // callers with content pass 0. `out` closes on return, which puts the data on disk before the
    // window reads the path.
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

  QStringList attached_names() const {
    QStringList names;
    for (const Attachment& item : test_seam(window).pending_attachments()) names << item.filename;
    return names;
  }

  QStringList warnings() const {
    QStringList texts;
    for (const DialogRecord& record : DialogSeam::shown(DialogKind::Warning)) {
      EXPECT_EQ(record.title, "Pellora");
      texts << record.text;
    }
    return texts;
  }

  void pick(const QStringList& paths) {
    // The answer has to be queued before the click, because the click is what opens the dialog. An
    // empty list stands for a dialog that ends with no file chosen.
    DialogSeam::answer_files(paths);
    test_seam(window).attach_button()->click();
  }
};

TEST_F(AttachmentsTest, OpensTheDialogWithItsTitleAndFilter) {
  open_window();
  pick({});
  const DialogRecord record = DialogSeam::last(DialogKind::OpenFiles);
  EXPECT_EQ(record.title, "Attach files for this message");
  EXPECT_EQ(record.filter,
            "Supported files (*.pdf *.png *.jpg *.jpeg *.webp *.gif *.doc *.docx *.rtf *.odt *.txt "
            "*.md *.json *.html *.xml *.ppt *.pptx *.csv *.xls *.xlsx);;All files (*.*)");
  EXPECT_TRUE(test_seam(window).pending_attachments().isEmpty());
  EXPECT_TRUE(chips().isEmpty());
}

TEST_F(AttachmentsTest, SizeLimitsAtTheLimitAndOneByteOver) {
  // By the warning texts the limits are 15 MiB per file and 25 MiB in total. The total cases
  // attach 15 MiB first, then 10 MiB, which just fits, or 10 MiB and one byte, which does not.
  // That second file is below the per-file limit, so only the total can refuse it.
  const struct {
    const char* name;
    QList<qint64> pending;  // sizes attached in earlier picks
    qint64 size;
    bool accepted;
    const char* warning;
  } cases[] = {
      {"file at the per-file limit", {}, MAX_ATTACHMENT_BYTES, true, nullptr},
      {"file one byte over", {}, MAX_ATTACHMENT_BYTES + 1, false, "big.bin is larger than 15 MiB."},
      {"total at the limit",
       {MAX_ATTACHMENT_BYTES},
       MAX_TOTAL_ATTACHMENT_BYTES - MAX_ATTACHMENT_BYTES,
       true,
       nullptr},
      {"total one byte over",
       {MAX_ATTACHMENT_BYTES},
       MAX_TOTAL_ATTACHMENT_BYTES - MAX_ATTACHMENT_BYTES + 1,
       false,
       "The combined attachment limit is 25 MiB per message."},
  };
  for (const auto& c : cases) {
    // Each case has its own window, since files left pending would count toward the next case's
    // total. The dialog records outlive the window and need a clear of their own.
    open_window();
    DialogSeam::clear();
    for (qint64 size : c.pending) pick({file("earlier.bin", size)});
    ASSERT_EQ(test_seam(window).pending_attachments().size(), c.pending.size()) << c.name;
    pick({file("big.bin", c.size)});
    EXPECT_EQ(test_seam(window).pending_attachments().size(),
              c.pending.size() + (c.accepted ? 1 : 0))
        << c.name;
    EXPECT_EQ(warnings(), c.warning ? QStringList{c.warning} : QStringList{}) << c.name;
    window.reset();
  }
}

TEST_F(AttachmentsTest, OverTheTotalEndsThePickButKeepsEarlierFiles) {
  open_window();
  // 11 MiB is taken; 15 MiB more would make 26, over the total of 25, and the pick ends there.
  // three.txt would still have fitted beside one.txt, so its absence shows that the rest of the
  // pick is dropped, not tried.
  pick({file("one.txt", 11 * 1024 * 1024), file("two.txt", 15 * 1024 * 1024),
        file("three.txt", 10)});
  EXPECT_EQ(attached_names(), QStringList{"one.txt"});
  EXPECT_EQ(warnings(), QStringList{"The combined attachment limit is 25 MiB per message."});
}

TEST_F(AttachmentsTest, UnreadableAndVanishedFilesAreSkippedWithOneWarningEach) {
  open_window();
  const QString locked = file("locked.txt", 0, "secret");
  // Root can open a file that has no permissions. The next line tries it, and if the open succeeds
  // the deleted file takes the locked one's place in the pick.
  QFile::setPermissions(locked, QFileDevice::Permissions());
  const bool can_still_read = QFile(locked).open(QIODevice::ReadOnly);  // running as root
  const QString gone = file("gone.txt", 0, "bye");
  QFile::remove(gone);
  // The bad file sits between two good ones: a read failure skips that file alone, whereas going
  // over the total ends the pick.
  pick({file("first.md", 0, "# one"), can_still_read ? gone : locked, file("third.csv", 0, "a,b")});
  EXPECT_EQ(attached_names(), QStringList({"first.md", "third.csv"}));
  const QStringList shown = warnings();
  ASSERT_EQ(shown.size(), 1);
  EXPECT_TRUE(shown[0].startsWith(can_still_read ? "Could not read gone.txt: "
                                                 : "Could not read locked.txt: "))
      << shown[0].toStdString();
  EXPECT_GT(shown[0].size(), QString("Could not read gone.txt: ").size());

  DialogSeam::clear();
  pick({gone});
  // The prefix is 25 characters long with its trailing space. value(0) gives an empty string when
  // there was no warning, so the check then fails without reading past the list.
  EXPECT_EQ(warnings().value(0).left(25), "Could not read gone.txt: ");
  EXPECT_EQ(test_seam(window).pending_attachments().size(), 2);
}

TEST_F(AttachmentsTest, RecordsCarryNameTypeBase64AndSize) {
  open_window();
  // The length is given because the data holds a zero byte: 5 letters, the zero, 5 letters and
  // 0xFF make 12. Handling it as a C string would keep only the first 5.
  const QByteArray bytes("hello\0world\xff", 12);
  const QString unicode_name = QString::fromUtf8("r\u00E9sum\u00E9 \u6587\u4EF6.PDF");
  // The upper-case endings must still give their types, while an unknown ending and a name without
  // one both fall back to application/octet-stream.
  pick({file("empty.txt", 0), file(unicode_name, 0, bytes), file("photo.JPG", 0, "jpeg"),
        file("notes.unknownext", 0, "x"), file("Makefile", 0, "all:")});
  ASSERT_EQ(test_seam(window).pending_attachments().size(), 5);
  const Attachment& empty = test_seam(window).pending_attachments()[0];
  EXPECT_EQ(empty.size, 0);
  EXPECT_EQ(empty.data_base64, "");
  EXPECT_EQ(empty.mime_type, "text/plain");
  const Attachment& document = test_seam(window).pending_attachments()[1];
  EXPECT_EQ(document.filename, unicode_name);
  EXPECT_EQ(document.path, dir.filePath(unicode_name));
  EXPECT_EQ(document.mime_type, "application/pdf");
  EXPECT_EQ(document.size, 12);
  EXPECT_EQ(QByteArray::fromBase64(document.data_base64.toLatin1()), bytes);
  EXPECT_EQ(document.data_base64, QString::fromLatin1(bytes.toBase64()));
  // The whole object is compared, so the record's path and size must not appear in it.
  EXPECT_EQ(document.api_dict(), (QJsonObject{{"filename", unicode_name},
                                              {"mime_type", "application/pdf"},
                                              {"data_base64", document.data_base64}}));
  EXPECT_EQ(test_seam(window).pending_attachments()[2].mime_type, "image/jpeg");
  EXPECT_EQ(test_seam(window).pending_attachments()[3].mime_type, "application/octet-stream");
  EXPECT_EQ(test_seam(window).pending_attachments()[4].mime_type, "application/octet-stream");
  EXPECT_TRUE(warnings().isEmpty());
}

TEST(AttachmentMimeType, FilterImageExtensionsMapToImageTypes) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.png", "image/png"},   {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"}, {"a.webp", "image/webp"},
      {"a.GIF", "image/gif"},   {"a.json", "application/json"},
      {"a.txt", "text/plain"},  {"a.pdf", "application/pdf"},
      {"a.csv", "text/csv"},    {"a", "application/octet-stream"},
  };
  // These files do not exist, so the type has to come from the name alone.
  for (const auto& c : cases) EXPECT_EQ(attachment_mime_type(c.name), c.type) << c.name;
}

TEST_F(AttachmentsTest, SameFileTwiceCountsTwiceTowardTheTotal) {
  open_window();
  const QString path = file("twelve.bin", 12 * 1024 * 1024);
  // 12 + 12 = 24 MiB is within 25, so the same path is taken twice and not merged. A third copy
  // would make 36 MiB and is refused, with the first two kept.
  pick({path, path});
  EXPECT_EQ(test_seam(window).pending_attachments().size(), 2);
  EXPECT_TRUE(warnings().isEmpty());
  pick({path});
  EXPECT_EQ(test_seam(window).pending_attachments().size(), 2);
  EXPECT_EQ(warnings(), QStringList{"The combined attachment limit is 25 MiB per message."});
}

TEST_F(AttachmentsTest, ChipsShowNamesAndRemoveTheirOwnAttachment) {
  open_window();
  pick({file("a.txt", 0, "a"), file("b.txt", 0, "b"), file("c.txt", 0, "c")});
  QList<QPushButton*> shown = chips();
  ASSERT_EQ(shown.size(), 3);
  EXPECT_EQ(shown[1]->text(), QString::fromUtf8("b.txt  \u00D7"));
  EXPECT_EQ(shown[1]->toolTip(), "Remove attachment");
  // The row ends with a stretch so the chips sit at the left.
  EXPECT_NE(test_seam(window)
                .attachment_row()
                ->itemAt(test_seam(window).attachment_row()->count() - 1)
                ->spacerItem(),
            nullptr);
  // Removing b.txt moves c.txt from index 2 to 1. The chips are fetched again because the old
  // buttons may be gone, and the click on the new second chip must remove c.txt.
  shown[1]->click();
  settle();
  EXPECT_EQ(attached_names(), QStringList({"a.txt", "c.txt"}));
  shown = chips();
  ASSERT_EQ(shown.size(), 2);
  EXPECT_EQ(shown[1]->text(), QString::fromUtf8("c.txt  \u00D7"));
  shown[1]->click();
  settle();
  EXPECT_EQ(attached_names(), QStringList{"a.txt"});
  // With one file left, 0 is the only valid index; one past the end or below zero is ignored.
  test_seam(window)._remove_attachment(5);
  test_seam(window)._remove_attachment(-1);
  EXPECT_EQ(attached_names(), QStringList{"a.txt"});
}

// Beside chosen files the composer says they go with this message only; without files it is
// gone.
TEST_F(AttachmentsTest, TheComposerSaysTheFilesGoWithThisMessageOnly) {
  open_window();
  // Chips are buttons and the stretch has no widget, so the cast gives null for both and only
  // labels that are not hidden are collected.
  const auto notes = [&] {
    QStringList out;
    QLayout* row = test_seam(window).attachment_row();
    for (int i = 0; i < row->count(); ++i) {
      auto* label = qobject_cast<QLabel*>(row->itemAt(i)->widget());
      if (label && !label->isHidden()) out << label->text();
    }
    return out;
  };
  EXPECT_TRUE(notes().isEmpty());
  pick({file("a.txt", 0, "a")});
  EXPECT_EQ(notes(), QStringList{"These files go with this message only."});
  chips()[0]->click();
  settle();
  EXPECT_TRUE(notes().isEmpty());
}

TEST_F(AttachmentsTest, OpeningAChatOrANewDraftDiscardsPendingFiles) {
  const QString id = make_chat("Other");
  open_window();
  pick({file("a.txt", 0, "a")});
  window->load_chat(id);
  EXPECT_TRUE(test_seam(window).pending_attachments().isEmpty());
  EXPECT_TRUE(chips().isEmpty());
  pick({file("b.txt", 0, "b")});
  window->new_chat();
  EXPECT_TRUE(test_seam(window).pending_attachments().isEmpty());
  EXPECT_TRUE(chips().isEmpty());
}

TEST_F(AttachmentsTest, SendingOnlyAttachmentsStoresTheStandInText) {
  open_window();
  window->new_chat();
  pick({file("a.txt", 0, "a")});
  // No settle() follows the click, so the chat and message must be stored and the pending files
  // cleared during the click itself.
  test_seam(window).send_button()->click();
  const auto chats = store->chats(user_id);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].title, "Please analyze the attached file(s).");
  const auto messages = store->messages(chats[0].id);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].content, "Please analyze the attached file(s).");
  EXPECT_TRUE(test_seam(window).pending_attachments().isEmpty());
  EXPECT_TRUE(chips().isEmpty());
}

// A sent message keeps its files' names, sizes and types (never their bytes) and shows them as
// chips, also when the chat is opened again.
TEST_F(AttachmentsTest, ASentMessageShowsItsFilesAsChips) {
  open_window();
  window->new_chat();
  pick({file("notes.md", 0, "# Notes"), file("big.csv", 0, QByteArray(3 * 1024, 'x'))});
  test_seam(window).composer()->setPlainText("Summarise these");
  test_seam(window).send_button()->click();
  settle();
  const auto chats = store->chats(user_id);
  ASSERT_EQ(chats.size(), 1u);
  const auto messages = store->messages(chats[0].id);
  ASSERT_GE(messages.size(), 1u);
  const QJsonArray kept = messages[0].attachments;
  ASSERT_EQ(kept.size(), 2);
  const QString md = attachment_mime_type("notes.md");
  const QString csv = attachment_mime_type("big.csv");
  // "# Notes" is 7 bytes long. Comparing the whole object makes any extra key fail.
  EXPECT_EQ(kept[0].toObject(), (QJsonObject{{"name", "notes.md"}, {"size", 7}, {"type", md}}));
  EXPECT_EQ(kept[1].toObject().value("size").toInt(), 3 * 1024);
  EXPECT_FALSE(QJsonDocument(kept).toJson().contains("data_base64"));

  const auto chip_texts = [&] {
    QStringList out;
    for (MessageWidget* card : cards()) {
      // A card may put off building its contents, and findChildren would miss chips that do not
      // exist yet.
      card->ensure_built();
      for (QLabel* chip : card->findChildren<QLabel*>("AttachmentChip")) out << chip->text();
    }
    return out;
  };
  // 3 * 1024 = 3072 bytes reads as 3.0 KiB, while 7 stays in plain bytes.
  const QStringList expected = {QString::fromUtf8("notes.md \u00B7 7 B \u00B7 ") + md,
                                QString::fromUtf8("big.csv \u00B7 3.0 KiB \u00B7 ") + csv};
  EXPECT_EQ(chip_texts(), expected);
  window->load_chat(chats[0].id);
  settle();
  EXPECT_EQ(chip_texts(), expected);
}

}  // namespace
}  // namespace pellora::client::testing
