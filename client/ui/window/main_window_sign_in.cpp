// The window side of the sign-in: the start-up choice that opens a window, and the list of the
// windows it opened. Log-out in main_window_settings.cpp comes back through it.
#include "client/ui/window/sign_in_flow.h"

#include <QCoreApplication>
#include <QMainWindow>
#include <QPointer>
#include <QThread>
#include <optional>

#include "client/core/database.h"
#include "client/ui/dialogs/login_dialog.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {
namespace {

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
  for (const QChar c : value) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  bool ok = false;
  const qint64 id = value.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return id;
}

}  // namespace

LaunchResult launch_application(Database* store) {
  std::optional<qint64> user_id;
  const std::optional<qint64> remembered =
      remembered_user_id(store->setting(QStringLiteral("current_user_id")));
  if (remembered && store->user(*remembered)) user_id = remembered;

  if (!user_id) {
    LoginDialog dialog(store);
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

  QMainWindow* window = new PelloraMainWindow(store, *user_id);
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
  const QList<QPointer<QMainWindow>> windows = created_windows();
  created_windows().clear();
  for (const QPointer<QMainWindow>& window : windows) delete window.data();
}

}  // namespace pellora::client
