#pragma once
// The way from the sign-in to a main window: the remembered account opens its window directly,
// otherwise the sign-in dialog asks. Log-out comes back through here. The main window's own
// files carry it out (main_window_sign_in.cpp), so this contract needs nothing of the window.
// GUI thread only.
#include <QList>

class QMainWindow;

namespace pellora::client {

class Database;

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

}  // namespace pellora::client
