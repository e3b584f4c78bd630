// The real message boxes behind the dialog seam: texts shown as typed, and the keys of a
// question box.
#include "client/ui/widgets/dialog_seam.h"

#include <gtest/gtest.h>

#include <QApplication>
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

// Waits for the next message box, records what it shows, then sends `key` to it.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(Qt::Key key) {
    QObject::connect(&_timer, &QTimer::timeout, [this, key] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      _timer.stop();
      found = true;
      format = box->textFormat();
      text = box->text();
      title = box->windowTitle();
      QTest::keyClick(box, key);
    });
    _timer.start(5);
  }

  bool found = false;
  Qt::TextFormat format = Qt::AutoText;
  QString text;
  QString title;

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
