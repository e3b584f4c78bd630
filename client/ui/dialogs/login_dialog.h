#pragma once
// The sign-in dialog: sign in, create a local account, or reset a forgotten password with the
// security question. Modal, without a parent window; GUI thread only. The store is borrowed and
// must outlive the dialog. logged_in tells the account that signed in or was created, just
// before the dialog closes as accepted.
#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace pellora::client {

class Database;

class LoginDialog : public QDialog {
  Q_OBJECT

 public:
  explicit LoginDialog(Database* store, QWidget* parent = nullptr);

  // The pages of `stack`.
  enum Page { SignInPage = 0, CreatePage = 1, ResetPage = 2 };

  // The dialog's widgets, reachable for keyboard focus order and for tests.
  QStackedWidget* stack = nullptr;
  QLineEdit* login_email = nullptr;
  QLineEdit* login_password = nullptr;
  QPushButton* login_button = nullptr;
  QPushButton* show_create_button = nullptr;
  QPushButton* show_reset_button = nullptr;

  QLineEdit* create_email = nullptr;
  QLineEdit* create_password = nullptr;
  QLineEdit* create_confirm = nullptr;
  QComboBox* create_question = nullptr;
  QLineEdit* create_answer = nullptr;
  QPushButton* create_button = nullptr;
  QPushButton* create_back_button = nullptr;

  QLineEdit* reset_email = nullptr;
  QLabel* reset_question = nullptr;
  QLineEdit* reset_answer = nullptr;
  QLineEdit* reset_new_password = nullptr;
  QPushButton* load_question_button = nullptr;
  QPushButton* reset_button = nullptr;
  QPushButton* reset_back_button = nullptr;

  // True while a password is being hashed: every button waits and the dialog stays open.
  bool waiting() const { return _waiting; }

 signals:
  void logged_in(qint64 user_id);

 public slots:
  void _do_login();
  void _do_create();
  void _load_question();
  void _do_reset();

 public:
  void reject() override;

 private:
  QWidget* _build_sign_in_page();
  void _fit_page(int shown);
  QWidget* _build_create_page();
  QWidget* _build_reset_page();
  // Remembers the account, tells it and closes as accepted.
  void _finish(qint64 user_id);
  // Runs a store call that hashes (seconds of PBKDF2 rounds) on a helper thread; the dialog
  // keeps painting meanwhile, with its buttons disabled. Rethrows the call's StoreError.
  template <class Work>
  auto _hashing(Work work);

  Database* _store;
  bool _waiting = false;
};

// Names every field and button of the dialog for screen readers (login_dialog_names.cpp).
void name_login_dialog(LoginDialog& dialog);

}  // namespace pellora::client
