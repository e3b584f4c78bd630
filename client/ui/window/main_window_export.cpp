// "Export…" in the chat menu: the chat as one Markdown file, chosen through the save dialog.
#include <QDir>
#include <QStandardPaths>

#include "client/core/chat_export.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/window/main_window.h"

namespace pellora::client {

// Looks the chat up and asks for a destination before reading its messages and interviews, so a
// cancelled dialog builds no text; an unknown chat or an empty path ends the export silently.
void PelloraMainWindow::_export_chat(const QString& chat_id) {
  const auto chat = db->chat(chat_id);
  if (!chat) return;
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  // Qt gives an empty path when it cannot determine the location, and QDir would take that as the
  // working directory.
  if (folder.isEmpty()) folder = QDir::homePath();
  const QString suggested = QDir(folder).filePath(export_file_name(chat->title));
  const QString path =
      get_save_file_name(this, "Export chat", suggested, "Markdown (*.md);;All files (*)");
  if (path.isEmpty()) return;
  const QString text = chat_markdown(*chat, db->messages(chat_id), db->interviews(chat_id));
  if (const auto failure = write_file_atomically(path, text)) {
    // One arg call fills both places in a single pass, so a path containing "%2" is shown as it
    // is.
    show_warning(this, "Pellora",
                 QStringLiteral("The chat could not be exported to %1: %2")
                     .arg(QDir::toNativeSeparators(path), *failure));
  }
}

}  // namespace pellora::client
