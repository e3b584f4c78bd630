// A store failure raised inside a slot reaches the user as a warning and the application
// keeps running.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <stdexcept>

#include "client/core/database.h"
#include "client/ui/app/client_app.h"
#include "client/ui/widgets/dialog_seam.h"

using namespace pellora::client;

namespace {

// Qt keeps referring to argc and argv for as long as the application object lives, so they sit at
// namespace scope, and arg0 is a writable array because argv takes char*.
int argc = 1;
char arg0[] = "client_app_errors_test";
char* argv[] = {arg0, nullptr};

}  // namespace

TEST(PelloraApplication, FailuresInsideSlotsBecomeWarnings) {
  PelloraApplication app(argc, argv);
  DialogSeam::intercept();
  struct Case {
    std::function<void()> raise;
    QString expected;
  };
  // The two cases differ in wording: a StoreError's message is expected as it stands, while
  // another std::exception gets "Something went wrong: " put before its what().
  const Case cases[] = {
      {[] { throw StoreError(QStringLiteral("The local database could not be written.")); },
       QStringLiteral("The local database could not be written.")},
      {[] { throw std::runtime_error("boom"); }, QStringLiteral("Something went wrong: boom")},
  };
  for (const Case& c : cases) {
    QPushButton button(QStringLiteral("Go"));
    QObject::connect(&button, &QPushButton::clicked, c.raise);
    button.show();
    // The click is delivered before mouseClick returns, so the slot has thrown and the warning can
    // be read on the next line without running an event loop.
    QTest::mouseClick(&button, Qt::LeftButton);
    const auto shown = DialogSeam::last(DialogKind::Warning);
    EXPECT_EQ(shown.title, QStringLiteral("Pellora"));
    EXPECT_EQ(shown.text, c.expected);
  }
  // The application still delivers events afterwards.
  bool clicked = false;
  QPushButton button(QStringLiteral("Again"));
  QObject::connect(&button, &QPushButton::clicked, [&] { clicked = true; });
  button.show();
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_TRUE(clicked);
}
