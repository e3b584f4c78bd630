/*
 * Builds the settings form from a map of stored values and turns the widgets back into such a map
 * on save. The constructor creates the rows, lets _build_user_texts add the two text boxes, and
 * names and styles the widgets once they all exist. values() reads the widgets, and _save() checks
 * the result before it emits settings_saved and accepts the dialog. The store pointer is kept but
 * not used for reading or writing here.
 */
#include "client/ui/dialogs/settings_dialog.h"

#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/core/client_constants.h"
#include "client/ui/access/accessible_names.h"
#include "client/ui/style/combo_box_style.h"
#include "client/ui/style/contrast.h"
#include "client/ui/widgets/dialog_seam.h"

namespace pellora::client {
namespace {

// Searches the entries' data, not their visible labels. A value that no entry has, such as a
// default model missing from the list, selects the first entry, and a later save then hands on
// that entry. An empty combo gets -1, and its data reads back as an empty string.
void select_value(QComboBox* combo, const QString& value) {
  const int index = combo->findData(value);
  combo->setCurrentIndex(index >= 0 ? index : (combo->count() > 0 ? 0 : -1));
}

QString trimmed_backend_url(const QString& text) {
  QString url = text.trimmed();
  while (url.endsWith(u'/')) url.chop(1);
  return url;
}

// Looks at the prefix alone, in either letter case, and does not parse the rest. It expects text
// that is already trimmed, because a leading blank would make the match fail.
bool has_http_scheme(const QString& url) {
  return url.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive) ||
         url.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive);
}

}  // namespace

SettingsDialog::SettingsDialog(Database* store, const UserRow& account,
                               const QList<ModelDescriptor>& models,
                               const QMap<QString, QString>& settings, QWidget* parent)
    : QDialog(parent), _store(store) {
  setWindowTitle("Pellora Settings");
  setModal(true);
  setMinimumWidth(560);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  auto* heading = new QLabel("Settings", this);
  heading->setStyleSheet("font-size:19pt;font-weight:700;");
  layout->addWidget(heading);

  auto* card = new QFrame(this);
  card->setObjectName("SettingsCard");
  auto* form = new QFormLayout(card);
  form->setContentsMargins(18, 18, 18, 18);

  _theme_combo = new QComboBox(card);
  _theme_combo->addItem("Dark", "dark");
  _theme_combo->addItem("Light", "light");
  // The entries must be added before this call, which searches them. The "dark" default applies
  // only when the key is missing from the map; a stored but unknown value goes through the
  // first-entry fallback instead.
  select_value(_theme_combo, settings.value("theme", "dark"));
  form->addRow("Appearance", _theme_combo);

  _model_combo = new QComboBox(card);
  for (const ModelDescriptor& model : models) _model_combo->addItem(model.label, model.id);
  select_value(_model_combo, settings.value("default_model", FALLBACK_MODEL));
  form->addRow("Default model", _model_combo);

  _length_combo = new QComboBox(card);
  _length_combo->addItem("Concise", "concise");
  _length_combo->addItem("Balanced", "balanced");
  _length_combo->addItem("Detailed", "detailed");
  select_value(_length_combo, settings.value("default_response_length", FALLBACK_RESPONSE_LENGTH));
  form->addRow("Default response length", _length_combo);

  _url_edit = new QLineEdit(settings.value("backend_url", DEFAULT_BACKEND_URL()), card);
  form->addRow("Backend URL", _url_edit);

  _token_edit = new QLineEdit(settings.value("backend_token", DEFAULT_ACCESS_TOKEN()), card);
  // Masks the display only; text() still returns the real token, and values() depends on that.
  _token_edit->setEchoMode(QLineEdit::Password);
  form->addRow("Backend token", _token_edit);

  _email_edit = new QLineEdit(account.email, card);
  _email_edit->setReadOnly(true);
  form->addRow("Local account", _email_edit);

  _balance_label =
      new QLabel(format_credits(account.credits) + QStringLiteral(" Pellora Credits"), card);
  _balance_label->setObjectName("CreditBadge");
  form->addRow("Prototype balance", _balance_label);
  layout->addWidget(card);
  // Sets the edit and count pointers of both text boxes. It must run before name_settings_dialog()
  // and before values(), which reads both boxes without a null check.
  _build_user_texts(layout, settings);

  _note_label = new QLabel(
      "This prototype stores accounts, chats, and credits locally. Local credits are for testing "
      "and are not a secure payment system.",
      this);
  _note_label->setObjectName("Muted");
  _note_label->setWordWrap(true);
  layout->addWidget(_note_label);

  auto* actions = new QHBoxLayout;
  _logout_button = new QPushButton("Log out", this);
  _logout_button->setObjectName("DangerButton");
  actions->addWidget(_logout_button);
  actions->addStretch(1);
  // Cancel and Log out stay auto-default, so Enter on either one (reached with Tab) presses
  // it instead of the default "Save settings".
  _cancel_button = new QPushButton("Cancel", this);
  actions->addWidget(_cancel_button);
  _save_button = new QPushButton("Save settings", this);
  _save_button->setObjectName("PrimaryButton");
  _save_button->setDefault(true);
  actions->addWidget(_save_button);
  layout->addLayout(actions);

  // Fetches the widgets through the getters, so it has to stay below the creation of the last
  // button.
  name_settings_dialog(*this);
  setStyleSheet(contrast_sheet(application_palette()));
  style_combo_boxes(this, application_palette());

  // Passes the click straight on as a signal; nothing here closes the dialog or ends the session.
  connect(_logout_button, &QPushButton::clicked, this, &SettingsDialog::logout_requested);
  connect(_cancel_button, &QPushButton::clicked, this, &QDialog::reject);
  connect(_save_button, &QPushButton::clicked, this, &SettingsDialog::_save);
}

// The combos contribute their data, not their labels, so "Balanced" is handed on as "balanced".
// Nothing is validated at this point: a bad URL or an overlong text is returned as it stands, and
// _save() does the refusing.
QMap<QString, QString> SettingsDialog::values() const {
  return {
      {"theme", _theme_combo->currentData().toString()},
      {"default_model", _model_combo->currentData().toString()},
      {"default_response_length", _length_combo->currentData().toString()},
      {"backend_url", trimmed_backend_url(_url_edit->text())},
      {"backend_token", _token_edit->text().trimmed()},
      {"about_you", _about_edit->toPlainText().trimmed()},
      {"answer_style", _style_edit->toPlainText().trimmed()},
  };
}

// Gathers the values once, so the URL that is checked is the same one that is emitted. The URL is
// checked first, so when several fields are wrong the user sees one warning at a time.
void SettingsDialog::_save() {
  const QMap<QString, QString> gathered = values();
  if (!has_http_scheme(gathered.value("backend_url"))) {
    show_warning(this, "Pellora", "The backend URL must begin with http:// or https://");
    return;
  }
  if (const QString refusal = _user_text_refusal(); !refusal.isEmpty()) {
    show_warning(this, "Pellora", refusal);
    return;
  }
  // Emitted before accept(), so directly connected receivers have handled the values by the time
  // the dialog closes.
  emit settings_saved(gathered);
  accept();
}

}  // namespace pellora::client
