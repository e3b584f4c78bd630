// The settings dialog's side of the window: opening it, storing what it returns, and log-out.
#include "client/core/user_texts.h"
#include "client/ui/dialogs/settings_dialog.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/window/main_window.h"
#include "client/ui/window/sign_in_flow.h"

namespace pellora::client {

void PelloraMainWindow::open_settings() {
  // Read again, so the dialog shows the current balance.
  std::optional<UserRow> account;
  try {
    account = db->user(user_id);
  } catch (const StoreError& error) {
    show_warning(this, "Pellora", error.message());
    return;
  }
  if (!account) return;
  bool wants_logout = false;
  {
    SettingsDialog dialog(db, *account, models, settings, this);
    connect(&dialog, &SettingsDialog::settings_saved, this, &PelloraMainWindow::_save_settings);
    connect(&dialog, &SettingsDialog::logout_requested, &dialog, [&dialog, &wants_logout] {
      wants_logout = true;
      dialog.reject();
    });
    dialog.exec();
  }
  // Log-out runs once the dialog's own loop has ended and the dialog is gone: it may close
  // this window and run the sign-in dialog.
  if (wants_logout) logout();
}

void PelloraMainWindow::_save_settings(const QMap<QString, QString>& values) {
  const QString previous_theme = settings.value("theme");
  for (const char* key : {"theme", "default_model", "default_response_length", "backend_url",
                          "backend_token", "about_you", "answer_style"}) {
    settings[key] = values.value(key);
  }
  settings["about_you"] = settings["about_you"].trimmed();
  settings["answer_style"] = settings["answer_style"].trimmed();
  const QString prefix = QStringLiteral("user:%1:").arg(user_id);
  try {
    db->set_setting(prefix + "theme", settings["theme"]);
    db->set_setting(prefix + "default_model", settings["default_model"]);
    db->set_setting(prefix + "default_response_length", settings["default_response_length"]);
    db->set_setting("backend_url", settings["backend_url"]);
    db->set_setting("backend_token", settings["backend_token"]);
    db->set_setting(prefix + ABOUT_YOU_KEY, settings["about_you"]);
    db->set_setting(prefix + ANSWER_STYLE_KEY, settings["answer_style"]);
  } catch (const StoreError& error) {
    // The window still uses the new values for this run; only keeping them failed.
    show_warning(this, "Pellora", error.message());
  }
  if (settings.value("theme") != previous_theme) _apply_theme();
  test_backend();
}

void PelloraMainWindow::logout() {
  if (busy) {
    show_information(this, "Pellora", "Stop the current response before logging out.");
    return;
  }
  if (!ask_question(this, "Log out", "Log out of this local Pellora account?")) return;
  try {
    db->set_setting("current_user_id", QString());
  } catch (const StoreError& error) {
    // Without forgetting the account the next start would sign straight back in.
    show_warning(this, "Pellora", error.message());
    return;
  }
  close();
  // Shown before control returns to the event loop, so closing this last window does not end
  // the application; cancelling it does.
  launch_application(db);
}

}  // namespace pellora::client
