/*
 * Brings the client up in a fixed order: the application object and its look, the claim on the
 * data folder, the store, and only then the first window and the event loop. A second start or a
 * store that fails to open returns before that loop. While it runs, exceptions from event handlers
 * become warning boxes, and requests from later starts bring the open windows forward.
 */
#include "client/ui/app/client_app.h"

#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QFileInfo>
#include <QFont>
#include <QIcon>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "client/core/client_constants.h"
#include "client/core/database.h"
#include "client/core/single_instance.h"
#include "client/ui/style/theme.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/window/sign_in_flow.h"

namespace pellora::client {

// StoreError is caught first so that its own message() is shown; other standard exceptions get a
// general sentence around what(). Anything not derived from std::exception still passes through.
bool PelloraApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const StoreError& error) {
    std::fprintf(stderr, "Pellora: %s\n", error.what());
    show_warning(activeWindow(), QString::fromLatin1(APP_NAME), error.message());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Pellora: unexpected failure: %s\n", error.what());
    show_warning(activeWindow(), QString::fromLatin1(APP_NAME),
                 QStringLiteral("Something went wrong: %1").arg(QString::fromUtf8(error.what())));
  }
  // Reached only after a caught exception: the event counts as not handled and the loop goes on.
  return false;
}

void configure_application(QApplication& app, const QString& icon_path) {
  QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
  if (!icon_path.isEmpty() && QFileInfo::exists(icon_path)) {
    QApplication::setWindowIcon(QIcon(icon_path));
  }
  QApplication::setOrganizationName(QStringLiteral("Pellora"));
  QApplication::setFont(QFont(QStringLiteral("Segoe UI"), 10));
  // The sign-in dialog is dark whatever theme the account chose.
  app.setStyleSheet(stylesheet(DARK));
}

void raise_open_windows() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    // Top-level widgets also include menus and tool tips, which must not be raised or activated.
    const bool main_or_dialog = qobject_cast<QMainWindow*>(window) || qobject_cast<QDialog*>(window);
    if (!window->isVisible() || !main_or_dialog) continue;
    // Qt counts a minimized window as visible, so it passes the check above and is restored before
    // raising.
    if (window->isMinimized()) window->showNormal();
    window->raise();
    window->activateWindow();
  }
}

int client_main(int argc, char** argv, const ClientRunOptions& options) {
  PelloraApplication app(argc, argv);
  configure_application(app, ICON_PATH());

  // One Pellora per data folder: two would each keep their own picture of the same store.
  SingleInstance instance(DATA_DIR());
  switch (instance.claim()) {
    case SingleInstance::Claim::first:
      QObject::connect(&instance, &SingleInstance::activation_requested, &app, raise_open_windows);
      break;
    case SingleInstance::Claim::raised_other:
      std::fprintf(stderr, "Pellora is already open; its window was brought to the front.\n");
      return 0;
    case SingleInstance::Claim::other_silent:
      std::fprintf(stderr, "Pellora: %s\n", ALREADY_OPEN_MESSAGE);
      show_information(nullptr, QString::fromLatin1(APP_NAME),
                       QString::fromUtf8(ALREADY_OPEN_MESSAGE));
      return 0;
  }

  std::unique_ptr<Database> store;
  try {
    store = std::make_unique<Database>(DB_PATH());
  } catch (const StoreError& error) {
    std::fprintf(stderr, "Pellora: %s\n", error.what());
    show_warning(nullptr, QString::fromLatin1(APP_NAME), error.message());
    return 1;
  }

  int status = 0;
  if (launch_application(store.get()) == LaunchResult::WindowOpened) {
    if (options.on_window_shown || options.exit_after_window_shown) {
      // The zero timer fires once exec() is running; exit() called before that would have no
      // effect. The captured options outlive the loop, as exec() returns before this function
      // does.
      QTimer::singleShot(0, &app, [&options] {
        if (options.on_window_shown) options.on_window_shown();
        if (options.exit_after_window_shown) {
          QCoreApplication::exit(*options.exit_after_window_shown);
        }
      });
    }
    status = QApplication::exec();
  }
  // Runs while the store and app still exist: at return the locals are destroyed in reverse order,
  // the store before the app.
  release_main_windows();
  return status;
}

}  // namespace pellora::client
