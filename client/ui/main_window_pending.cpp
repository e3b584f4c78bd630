// The duvizircation session and the settings dialog, reduced to what the rest of the window
// needs today: the composer's submissions are stored and shown, and settings can be saved.
// The full behaviour replaces this file.
#include <QFrame>
#include <QPushButton>

#include "client/core/request_workers.h"
#include "client/ui/dialog_seam.h"
#include "client/ui/enter_text_edit.h"
#include "client/ui/main_window.h"
#include "client/ui/message_widget.h"

namespace pellora::client {
namespace {

// Stores text as a user message of the open chat (created and titled first) and shows its card.
void store_user_message(PelloraMainWindow& window, const QString& text) {
  const QString chat_id = window._ensure_chat();
  window._maybe_title_chat(text);
  const QString message_id = window.db->add_message(chat_id, "user", text);
  if (const auto row = window.db->message(message_id)) window._render_saved_message(*row);
}

}  // namespace

void PelloraMainWindow::start_duvizircation() {
  if (busy) return;
  const QString text = composer->toPlainText().trimmed();
  if (text.isEmpty()) {
    show_information(this, "Pellora", "Type the request you want Pellora to improve first.");
    return;
  }
  store_user_message(*this, text);
  composer->clear();
  pending_attachments.clear();
  _refresh_attachment_row();
  clarify_original = text;
  clarify_answers = {};
  clarify_questions = {};
  clarify_final_prompt.clear();
}

void PelloraMainWindow::_set_duvizircation_mode(bool on) {
  duvizircation_active = on;
  composer_frame->setVisible(!on);
}

void PelloraMainWindow::open_settings() {}

void PelloraMainWindow::_save_settings(const QMap<QString, QString>& values) {
  const QString previous_theme = settings.value("theme");
  for (const char* key : {"theme", "default_model", "default_response_length", "backend_url",
                          "backend_token"}) {
    settings[key] = values.value(key);
  }
  const QString prefix = QStringLiteral("user:%1:").arg(user_id);
  db->set_setting(prefix + "theme", settings["theme"]);
  db->set_setting(prefix + "default_model", settings["default_model"]);
  db->set_setting(prefix + "default_response_length", settings["default_response_length"]);
  db->set_setting("backend_url", settings["backend_url"]);
  db->set_setting("backend_token", settings["backend_token"]);
  if (settings.value("theme") != previous_theme) _apply_theme();
  test_backend();
}

void PelloraMainWindow::logout() {
  if (busy) {
    show_information(this, "Pellora", "Stop the current response before logging out.");
    return;
  }
}

}  // namespace pellora::client
