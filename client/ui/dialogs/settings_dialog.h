#pragma once
// The settings dialog: theme, the defaults for new chats, the backend's URL and access token,
// "About you" and "How answers should be", the account's e-mail and balance, and log-out. It only
// shows and checks values; the main window stores what settings_saved hands it. GUI thread only;
// modal, parented to the window.
#include <QDialog>
#include <QList>
#include <QMap>
#include <QString>

#include "client/core/database.h"
#include "client/core/display_text.h"
#include "client/core/model_catalog.h"
#include "client/ui/widgets/plain_paste_text_edit.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace pellora::client {

class SettingsDialog : public QDialog {
  Q_OBJECT

 public:
  // `settings` is the window's settings map (theme, default_model, default_response_length,
  // backend_url, backend_token, about_you, answer_style); a missing entry shows its built-in
  // default.
  SettingsDialog(Database* store, const UserRow& account, const QList<ModelDescriptor>& models,
                 const QMap<QString, QString>& settings, QWidget* parent = nullptr);

  Database* store() const { return _store; }
  QComboBox* theme_combo() const { return _theme_combo; }
  QComboBox* model_combo() const { return _model_combo; }
  QComboBox* length_combo() const { return _length_combo; }
  QLineEdit* url_edit() const { return _url_edit; }
  QLineEdit* token_edit() const { return _token_edit; }
  QLineEdit* email_edit() const { return _email_edit; }
  QLabel* balance_label() const { return _balance_label; }
  QLabel* note_label() const { return _note_label; }
  QPushButton* logout_button() const { return _logout_button; }
  QPushButton* cancel_button() const { return _cancel_button; }
  QPushButton* save_button() const { return _save_button; }
  PlainPasteTextEdit* about_edit() const { return _about_edit; }
  QLabel* about_count_label() const { return _about_count; }
  PlainPasteTextEdit* answer_style_edit() const { return _style_edit; }
  QLabel* answer_style_count_label() const { return _style_count; }

  // The seven values as "Save settings" would hand them on: the URL trimmed and without any
  // trailing "/", the token, About you and How answers should be trimmed.
  QMap<QString, QString> values() const;

 signals:
  void settings_saved(const QMap<QString, QString>& values);
  void logout_requested();

 private slots:
  // "Save settings": refuses a URL that is not http:// or https://, or a text past its bound,
  // with a warning and stays open; otherwise emits settings_saved and closes as accepted.
  void _save();

 private:
  // The "About you" and "How answers should be" boxes with their counts
  // (settings_dialog_user_texts.cpp).
  void _build_user_texts(QVBoxLayout* layout, const QMap<QString, QString>& settings);
  // The first text past its bound as the warning that says so, or empty.
  QString _user_text_refusal() const;

  Database* _store = nullptr;
  QComboBox* _theme_combo = nullptr;
  QComboBox* _model_combo = nullptr;
  QComboBox* _length_combo = nullptr;
  QLineEdit* _url_edit = nullptr;
  QLineEdit* _token_edit = nullptr;
  QLineEdit* _email_edit = nullptr;
  QLabel* _balance_label = nullptr;
  QLabel* _note_label = nullptr;
  QPushButton* _logout_button = nullptr;
  QPushButton* _cancel_button = nullptr;
  QPushButton* _save_button = nullptr;
  PlainPasteTextEdit* _about_edit = nullptr;
  QLabel* _about_count = nullptr;
  PlainPasteTextEdit* _style_edit = nullptr;
  QLabel* _style_count = nullptr;
};

// Names every field and button of the dialog for screen readers (settings_dialog_names.cpp).
void name_settings_dialog(SettingsDialog& dialog);

}  // namespace pellora::client
