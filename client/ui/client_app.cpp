/*
 * Starts the client and keeps the lifetimes of application, store and windows in order.
 * client_main opens the store, lets launch_application pick the account and open its window, runs
 * the event loop, and then deletes the windows while the store still exists. The windows are
 * tracked in one static list shared by the functions that open, list and release them. Errors
 * thrown while an event is handled end in a warning box in notify, and the loop goes on.
 */
#include "client/ui/client_app.h"

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QIcon>
#include <QMainWindow>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "client/core/client_constants.h"
#include "client/core/database.h"
#include "client/ui/dialog_seam.h"
#include "client/ui/login_dialog.h"
#include "client/ui/theme.h"

namespace pellora::client {
namespace {

// A QPointer turns null when its window is deleted elsewhere, so entries may be null and each
// reader tests them.
QList<QPointer<QMainWindow>>& created_windows() {
  static QList<QPointer<QMainWindow>> windows;
  return windows;
}

bool any_main_window_open() {
  for (const QPointer<QMainWindow>& window : created_windows()) {
    if (window && window->isVisible()) return true;
  }
  return false;
}

// A non-empty run of the ASCII digits 0-9 that fits an account identifier.
std::optional<qint64> remembered_user_id(const QString& value) {
  if (value.isEmpty()) return std::nullopt;
  // toLongLong alone would also take a sign or surrounding spaces, such as "-5" or " 7".
  for (const QChar c : value) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  // Digits alone can still overflow: 9223372036854775808 is one too many for qint64 and gives no
  // id.
  bool ok = false;
  const qint64 id = value.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return id;
}

}  // namespace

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
  // The receiver did not finish its work, so the event is reported as not handled.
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

LaunchResult launch_application(Database* store) {
  std::optional<qint64> user_id;
  const std::optional<qint64> remembered =
      remembered_user_id(store->setting(QStringLiteral("current_user_id")));
  // A remembered id counts only while the store still has that user; otherwise the dialog asks.
  if (remembered && store->user(*remembered)) user_id = remembered;

  if (!user_id) {
    LoginDialog dialog(store);
    // The account comes from the signal, not from the result of exec(). Capturing user_id by
    // reference is fine because the dialog ends before it does.
    QObject::connect(&dialog, &LoginDialog::logged_in, &dialog,
                     [&user_id](qint64 id) { user_id = id; });
    dialog.exec();
    if (!user_id) {
      // Only a running loop (log-out) is ended here: exit() with no loop running would make the
      // next loop return at once. client_main returns 0 itself when no loop ran yet.
      if (!any_main_window_open() && QThread::currentThread()->loopLevel() > 0) {
        QCoreApplication::exit(0);
      }
      return LaunchResult::Cancelled;
    }
  }

  QMainWindow* window = create_main_window(store, *user_id);
  created_windows().append(window);
  window->show();
  return LaunchResult::WindowOpened;
}

QList<QMainWindow*> main_windows() {
  QList<QMainWindow*> out;
  for (const QPointer<QMainWindow>& window : created_windows()) {
    if (window) out.append(window.data());
  }
  return out;
}

void release_main_windows() {
  // The list is emptied before the first delete, so code run by a window's destructor finds no
  // half-deleted windows in it. Deleting a null entry does nothing.
  const QList<QPointer<QMainWindow>> windows = created_windows();
  created_windows().clear();
  for (const QPointer<QMainWindow>& window : windows) delete window.data();
}

int client_main(int argc, char** argv, const ClientRunOptions& options) {
  PelloraApplication app(argc, argv);
  configure_application(app, ICON_PATH());

  // Declared after app, so it is destroyed before the application object on return.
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
      // The zero timer fires once exec() is running, so the exit status given here becomes the
      // loop's status and client_main's result. The callback runs before the exit.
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
