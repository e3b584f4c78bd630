// What a screen reader hears in the settings dialog.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "client/ui/access/accessible_names.h"
#include "client/ui/access/value_label.h"
#include "client/ui/dialogs/settings_dialog.h"

namespace pellora::client {

// Names the settings widgets through the dialog's getters, so it can run only after the
// constructor has created all of them, the two text boxes included. The balance goes through
// name_value_label() instead, because it is a label that shows a value and not a control to
// operate.
void name_settings_dialog(SettingsDialog& d) {
  set_accessible(d.theme_combo(), "Appearance");
  set_accessible(d.model_combo(), "Default model");
  set_accessible(d.length_combo(), "Default response length");
  set_accessible(d.url_edit(), "Backend URL");
  set_accessible(d.token_edit(), "Backend token");
  set_accessible(d.about_edit(), "About you");
  set_accessible(d.answer_style_edit(), "How answers should be");
  set_accessible(d.email_edit(), "Local account");
  name_value_label(d.balance_label(), QString(), "Prototype balance");
  set_accessible(d.logout_button(), "Log out");
  set_accessible(d.cancel_button(), "Cancel");
  set_accessible(d.save_button(), "Save settings");
}

}  // namespace pellora::client
