// The real message boxes behind the dialog seam: texts shown as typed, and the keys of a
// question box.
#include "client/ui/widgets/dialog_seam.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QAbstractButton>
#include <QPushButton>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <functional>
#include <utility>

using namespace pellora::client;

namespace {

int argc = 1;
char arg0[] = "dialog_seam_test";
char* argv[] = {arg0, nullptr};

// Waits for the next message box, records what it shows, then sends `key` to it (or, with
// `click` given, clicks the button of that text).
class BoxAnswerer {
 public:
  explicit BoxAnswerer(Qt::Key key, QString click = {}) {
    QObject::connect(&_timer, &QTimer::timeout, [this, key, click] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      _timer.stop();
      found = true;
      format = box->textFormat();
      text = box->text();
      title = box->windowTitle();
      for (QAbstractButton* button : box->buttons()) buttons << button->text();
      if (box->defaultButton()) default_button = box->defaultButton()->text();
      if (!click.isEmpty()) {
        for (QAbstractButton* button : box->buttons()) {
          if (button->text() == click) return button->click();
        }
      }
      QTest::keyClick(box, key);
    });
    _timer.start(5);
  }

  bool found = false;
  Qt::TextFormat format = Qt::AutoText;
  QString text;
  QString title;
  QStringList buttons;
  QString default_button;

 private:
  QTimer _timer;
};

}  // namespace

TEST(MessageBoxes, TextThatLooksLikeMarkupIsShownAsTyped) {
  QApplication app(argc, argv);
  const QString text = QStringLiteral("<b>notes</b>.md could not be read.");
  struct Case {
    const char* name;
    std::function<void()> show;
  };
  const Case cases[] = {
      {"warning", [&] { show_warning(nullptr, QStringLiteral("Pellora"), text); }},
      {"information", [&] { show_information(nullptr, QStringLiteral("Pellora"), text); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxAnswerer seen(Qt::Key_Return);
    c.show();
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.format, Qt::PlainText);
    EXPECT_EQ(seen.text, text);
    EXPECT_EQ(seen.title, QStringLiteral("Pellora"));
  }

  // A question box: Enter takes the default (Yes), Escape answers No.
  for (const auto& [key, expected] : {std::pair{Qt::Key_Return, true}, {Qt::Key_Escape, false}}) {
    BoxAnswerer seen(key);
    EXPECT_EQ(ask_question(nullptr, QStringLiteral("Delete chat"), text), expected);
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.format, Qt::PlainText);
  }
}

// A destructive confirmation names its action and Cancel; Cancel is the default, so neither
// Return nor Escape deletes; only the action button does.
TEST(MessageBoxes, DestructiveConfirmationDefaultsToCancel) {
  QApplication app(argc, argv);
  struct Case {
    const char* name;
    Qt::Key key;
    const char* click;
    bool expected;
  };
  const Case cases[] = {
      {"Return", Qt::Key_Return, "", false},
      {"Escape", Qt::Key_Escape, "", false},
      {"Cancel clicked", Qt::Key_Escape, "Cancel", false},
      {"Delete clicked", Qt::Key_Escape, "Delete", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxAnswerer seen(c.key, QString::fromUtf8(c.click));
    EXPECT_EQ(confirm_destructive(nullptr, QStringLiteral("Delete chat"),
                                  QStringLiteral("Delete this <b>chat</b>?"),
                                  QStringLiteral("Delete")),
              c.expected);
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.format, Qt::PlainText);
    EXPECT_EQ(seen.title, "Delete chat");
    EXPECT_EQ(seen.text, "Delete this <b>chat</b>?");
    EXPECT_EQ(seen.buttons.size(), 2);
    EXPECT_TRUE(seen.buttons.contains("Delete"));
    EXPECT_TRUE(seen.buttons.contains("Cancel"));
    EXPECT_EQ(seen.default_button, "Cancel");
  }
}
