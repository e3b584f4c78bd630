// The start-up choice's window: the client's one main window class.
#include "client/ui/client_app.h"
#include "client/ui/main_window.h"

namespace pellora::client {

QMainWindow* create_main_window(Database* store, qint64 user_id) {
  return new PelloraMainWindow(store, user_id);
}

}  // namespace pellora::client
