#include "client/ui/app/client_app.h"

#include <QApplication>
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
#include "client/ui/style/theme.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/window/sign_in_flow.h"

namespace pellora::client {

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

int client_main(int argc, char** argv, const ClientRunOptions& options) {
  PelloraApplication app(argc, argv);
  configure_application(app, ICON_PATH());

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
      QTimer::singleShot(0, &app, [&options] {
        if (options.on_window_shown) options.on_window_shown();
        if (options.exit_after_window_shown) {
          QCoreApplication::exit(*options.exit_after_window_shown);
        }
      });
    }
    status = QApplication::exec();
  }
  release_main_windows();
  return status;
}

}  // namespace pellora::client
