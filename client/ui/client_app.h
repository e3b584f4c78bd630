#pragma once
// The desktop client's entry: the Qt application, the store, and the start-up choice between
// the remembered account and the sign-in dialog. GUI thread only.
#include <QApplication>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

class QMainWindow;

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

// Builds the GUI application from the process arguments, opens the store on DB_PATH, runs the
// start-up choice and the event loop; returns the loop's status, or 0 when the sign-in was
// cancelled before any window opened. A store that cannot be opened is reported on standard
// error (and in a warning box) and gives status 1 before any other window.
int client_main(int argc, char** argv, const ClientRunOptions& options = {});

// The application-wide look: name, organisation, icon (when icon_path names an existing file),
// the "Segoe UI" 10 pt font and the dark style sheet.
void configure_application(QApplication& app, const QString& icon_path);

// What launch_application did.
enum class LaunchResult { WindowOpened, Cancelled };

// The start-up choice: the remembered "current_user_id" account opens its main window directly;
// otherwise the sign-in dialog runs modally. When it is cancelled and no main window is open,
// the running event loop is ended with status 0 (client_main itself returns 0 when no loop ran
// yet). Also called by log-out.
LaunchResult launch_application(Database* store);

// The main windows created so far (closed ones included), oldest first. The application owns
// them until release_main_windows(), which client_main calls before the store goes away.
QList<QMainWindow*> main_windows();
void release_main_windows();

// Creates the main window for a signed-in account (not yet shown).
QMainWindow* create_main_window(Database* store, qint64 user_id);

}  // namespace pellora::client
