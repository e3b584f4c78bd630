#pragma once
// The desktop client's entry: the Qt application, the store, and the start-up choice between
// the remembered account and the sign-in dialog. GUI thread only.
#include <QApplication>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include "client/ui/window/sign_in_flow.h"

namespace pellora::client {

class Database;

// The client's application object. A store failure inside a slot (a full disk, a file another
// program locked) reaches the user as the store's sentence in a warning box instead of ending
// the process with an unhandled exception.
class PelloraApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override;
};

struct ClientRunOptions {
  // Test and benchmark builds only: once the event loop has shown the first main window, end
  // the loop with this status.
  std::optional<int> exit_after_window_shown;
  // Called at the first turn of the event loop after the first main window was shown.
  std::function<void()> on_window_shown;
};

// Builds the GUI application from the process arguments, claims the data folder (a second start
// on the same folder raises the running window, or says Pellora is already open, and returns
// 0), opens the store on DB_PATH, runs the
// start-up choice and the event loop; returns the loop's status, or 0 when the sign-in was
// cancelled before any window opened. A store that cannot be opened is reported on standard
// error (and in a warning box) and gives status 1 before any other window.
int client_main(int argc, char** argv, const ClientRunOptions& options = {});

// Shows the application's visible windows and dialogs in front (a later start asked for it).
void raise_open_windows();

// The application-wide look: name, organisation, icon (when icon_path names an existing file),
// the "Segoe UI" 10 pt font and the dark style sheet.
void configure_application(QApplication& app, const QString& icon_path);

}  // namespace pellora::client
