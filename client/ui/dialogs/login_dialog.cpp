/*
 * Runs the sign-in dialog, with one stacked page each for signing in, creating a local account and
 * resetting a password. Buttons and Enter keys lead to handlers that copy the field texts, call
 * the store and show failures in a warning box; work on passwords goes through _hashing, off the
 * GUI thread. Signing in and creating an account both end in _finish, which remembers the account,
 * emits logged_in and closes the dialog, while a reset leads back to the sign-in page. The
 * _waiting flag ties this together: while it is set, the handlers return at once and the dialog
 * cannot be dismissed.
 */
#include "client/ui/dialogs/login_dialog.h"

#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "client/core/client_constants.h"
#include "client/core/database.h"
#include "client/ui/access/accessible_names.h"
#include "client/ui/style/combo_box_style.h"
#include "client/ui/style/contrast.h"
#include "client/ui/widgets/dialog_seam.h"
#include "client/ui/widgets/off_gui_thread.h"

namespace pellora::client {
namespace {

// launch_application reads the same key at the next start, so the two texts must stay equal.
const QString CURRENT_USER_KEY = QStringLiteral("current_user_id");

// Enter (or the keypad's Enter) on a focused button presses it, as Space does.
class EnterPressesButton : public QObject {
 public:
  using QObject::QObject;

 protected:
  // Returning true ends the event here, so the key press is not handled a second time by the
  // button or the dialog. The cast relies on the filter being installed on push buttons only, as
  // make_button does.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        static_cast<QPushButton*>(watched)->click();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }
};

// The object name selects the style sheet rule; null leaves the button with the plain look. The
// event filter is a child of the button and is deleted with it.
QPushButton* make_button(const QString& text, const char* object_name, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  if (object_name) button->setObjectName(QString::fromLatin1(object_name));
  // Enter in a field runs that page's action itself; no button should also fire.
  button->setAutoDefault(false);
  button->installEventFilter(new EnterPressesButton(button));
  return button;
}

QLineEdit* make_field(QWidget* parent, bool masked) {
  auto* field = new QLineEdit(parent);
  if (masked) field->setEchoMode(QLineEdit::Password);
  return field;
}

}  // namespace

// The pages are built before anything that reaches into them: fitting, accessible names, combo box
// styling and the first focus all need the finished fields.
LoginDialog::LoginDialog(Database* store, QWidget* parent) : QDialog(parent), _store(store) {
  setWindowTitle(QStringLiteral("Sign in to Pellora"));
  setModal(true);
  setMinimumWidth(430);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(28, 28, 28, 28);

  auto* logo = new QLabel(QStringLiteral("Pellora"), this);
  logo->setObjectName(QStringLiteral("Logo"));
  layout->addWidget(logo);
  auto* muted = new QLabel(QStringLiteral("Sign in to continue to your local chats"), this);
  muted->setObjectName(QStringLiteral("Muted"));
  layout->addWidget(muted);
  layout->addSpacing(12);

  stack = new QStackedWidget(this);
  // The order of these calls must match SignInPage, CreatePage and ResetPage, which are used as
  // indexes into the stack.
  stack->addWidget(_build_sign_in_page());
  stack->addWidget(_build_create_page());
  stack->addWidget(_build_reset_page());
  stack->setCurrentIndex(SignInPage);
  layout->addWidget(stack);
  // Each page is only as tall as it needs: the pages not shown take no part in the size.
  connect(stack, &QStackedWidget::currentChanged, this, &LoginDialog::_fit_page);
  // The stack already made its first page current before the signal was connected, so that page is
  // fitted by hand.
  _fit_page(SignInPage);
  name_login_dialog(*this);
  setStyleSheet(contrast_sheet(application_palette()));
  style_combo_boxes(this, application_palette());

  login_email->setFocus();
}

QWidget* LoginDialog::_build_sign_in_page() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);

  auto* form = new QFormLayout();
  login_email = make_field(page, false);
  login_email->setPlaceholderText(QStringLiteral("you@example.com"));
  login_password = make_field(page, true);
  form->addRow(QStringLiteral("Email"), login_email);
  form->addRow(QStringLiteral("Password"), login_password);
  layout->addLayout(form);

  login_button = make_button(QStringLiteral("Sign in"), "PrimaryButton", page);
  layout->addWidget(login_button);

  auto* links = new QHBoxLayout();
  show_create_button = make_button(QStringLiteral("Create account"), "GhostButton", page);
  show_reset_button = make_button(QStringLiteral("Forgot password?"), "GhostButton", page);
  links->addWidget(show_create_button);
  links->addStretch(1);
  links->addWidget(show_reset_button);
  layout->addLayout(links);

  connect(login_button, &QPushButton::clicked, this, &LoginDialog::_do_login);
  // With auto-default switched off in make_button, Enter in a field would press nothing, so the
  // fields are connected to the handler themselves.
  connect(login_email, &QLineEdit::returnPressed, this, &LoginDialog::_do_login);
  connect(login_password, &QLineEdit::returnPressed, this, &LoginDialog::_do_login);
  // The page's first field takes the keyboard, so a keyboard user can type at once.
  connect(show_create_button, &QPushButton::clicked, this, [this] {
    stack->setCurrentIndex(CreatePage);
    create_email->setFocus();
  });
  connect(show_reset_button, &QPushButton::clicked, this, [this] {
    stack->setCurrentIndex(ResetPage);
    reset_email->setFocus();
  });
  return page;
}

QWidget* LoginDialog::_build_create_page() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);

  auto* form = new QFormLayout();
  create_email = make_field(page, false);
  create_password = make_field(page, true);
  create_confirm = make_field(page, true);
  create_question = new QComboBox(page);
  create_question->addItems(SECURITY_QUESTIONS);
  create_question->setCurrentIndex(0);
  create_answer = make_field(page, false);
  form->addRow(QStringLiteral("Email"), create_email);
  form->addRow(QStringLiteral("Password"), create_password);
  form->addRow(QStringLiteral("Confirm"), create_confirm);
  form->addRow(QStringLiteral("Security question"), create_question);
  form->addRow(QStringLiteral("Answer"), create_answer);
  layout->addLayout(form);

  create_button = make_button(QStringLiteral("Create local account"), "PrimaryButton", page);
  layout->addWidget(create_button);
  create_back_button = make_button(QStringLiteral("Back to sign in"), "GhostButton", page);
  layout->addWidget(create_back_button);

  connect(create_button, &QPushButton::clicked, this, &LoginDialog::_do_create);
  // Enter in any field of the page creates the account, as on the sign-in page.
  for (QLineEdit* field : {create_email, create_password, create_confirm, create_answer}) {
    connect(field, &QLineEdit::returnPressed, this, &LoginDialog::_do_create);
  }
  connect(create_back_button, &QPushButton::clicked, this, [this] {
    stack->setCurrentIndex(SignInPage);
    login_email->setFocus();
  });
  return page;
}

QWidget* LoginDialog::_build_reset_page() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);

  auto* form = new QFormLayout();
  reset_email = make_field(page, false);
  // Holds this hint until _load_question puts the account's question in its place; a long question
  // wraps.
  reset_question = new QLabel(QStringLiteral("Enter your email, then click Load question."), page);
  reset_question->setWordWrap(true);
  reset_answer = make_field(page, false);
  reset_new_password = make_field(page, true);
  form->addRow(QStringLiteral("Email"), reset_email);
  form->addRow(QStringLiteral("Question"), reset_question);
  form->addRow(QStringLiteral("Answer"), reset_answer);
  form->addRow(QStringLiteral("New password"), reset_new_password);
  layout->addLayout(form);

  auto* actions = new QHBoxLayout();
  load_question_button = make_button(QStringLiteral("Load question"), nullptr, page);
  reset_button = make_button(QStringLiteral("Reset password"), "PrimaryButton", page);
  actions->addWidget(load_question_button);
  actions->addWidget(reset_button);
  layout->addLayout(actions);
  reset_back_button = make_button(QStringLiteral("Back to sign in"), "GhostButton", page);
  layout->addWidget(reset_back_button);

  connect(load_question_button, &QPushButton::clicked, this, &LoginDialog::_load_question);
  // Enter follows the two steps of a reset: in the email field it loads the question, in the
  // answer and password fields it runs the reset.
  connect(reset_email, &QLineEdit::returnPressed, this, &LoginDialog::_load_question);
  connect(reset_button, &QPushButton::clicked, this, &LoginDialog::_do_reset);
  connect(reset_answer, &QLineEdit::returnPressed, this, &LoginDialog::_do_reset);
  connect(reset_new_password, &QLineEdit::returnPressed, this, &LoginDialog::_do_reset);
  connect(reset_back_button, &QPushButton::clicked, this, [this] {
    stack->setCurrentIndex(SignInPage);
    login_email->setFocus();
  });
  return page;
}

// Runs work off the GUI thread and hands back its result, with the dialog locked for that time.
// Restore undoes the lock in its destructor, whether the call returns or throws, so by the time a
// handler shows its warning the buttons work again and _waiting is false.
template <class Work>
auto LoginDialog::_hashing(Work work) {
  const QList<QPushButton*> buttons = findChildren<QPushButton*>();
  // Remembers just the buttons that were enabled, so one that was disabled before the call stays
  // disabled after it.
  QList<QPushButton*> disabled;
  for (QPushButton* button : buttons) {
    if (button->isEnabled()) {
      button->setEnabled(false);
      disabled.append(button);
    }
  }
  _waiting = true;
  struct Restore {
    LoginDialog* dialog;
    QList<QPushButton*> buttons;
    ~Restore() {
      dialog->_waiting = false;
      for (QPushButton* button : buttons) button->setEnabled(true);
    }
  } restore{this, disabled};
  return run_off_gui_thread(std::move(work));
}

// Escape and the window's close button both arrive here in a QDialog, so one test holds off both.
// _finish goes through accept() and is not affected.
void LoginDialog::reject() {
  // Closing in the middle of a sign-in would leave its result nowhere to go.
  if (_waiting) return;
  QDialog::reject();
}

// A stacked widget asks for room for its largest page, but a page with an Ignored policy adds
// nothing to that size. The layout is activated before adjustSize so the dialog is resized by the
// new page's needs, smaller or larger, and not by the previous page's.
void LoginDialog::_fit_page(int shown) {
  for (int i = 0; i < stack->count(); ++i) {
    const auto policy = i == shown ? QSizePolicy::Preferred : QSizePolicy::Ignored;
    stack->widget(i)->setSizePolicy(policy, policy);
  }
  stack->updateGeometry();
  if (layout()) layout()->activate();
  adjustSize();
}

// The setting is written first: if that throws, no sign-in has been announced and the dialog is
// still open for the caller's warning. The signal comes before accept(), so a caller of exec() has
// the id when it returns.
void LoginDialog::_finish(qint64 user_id) {
  _store->set_setting(CURRENT_USER_KEY, QString::number(user_id));
  emit logged_in(user_id);
  accept();
}

void LoginDialog::_do_login() {
  // Disabled buttons do not stop Enter in a field, which calls this handler directly, so the flag
  // is needed as well.
  if (_waiting) return;
  try {
    // The texts are read here and captured by value, because widgets may only be used on the GUI
    // thread and the fields can change while the work runs.
    const QString email = login_email->text();
    const QString password = login_password->text();
    const std::optional<UserRow> account =
        _hashing([this, email, password] { return _store->authenticate(email, password); });
    // An empty result is a normal answer, not a store error. The message does not say which of the
    // two was wrong, and the dialog stays open for another try.
    if (!account) {
      show_warning(this, QString::fromLatin1(APP_NAME),
                   QStringLiteral("Incorrect email or password."));
      return;
    }
    _finish(account->id);
  } catch (const StoreError& error) {
    show_warning(this, QString::fromLatin1(APP_NAME), error.message());
  }
}

// A new account is signed in at once through _finish, without a second look at the password.
void LoginDialog::_do_create() {
  if (_waiting) return;
  // Compared before anything else, so a mismatch is reported even for an invalid e-mail.
  if (create_password->text() != create_confirm->text()) {
    show_warning(this, QString::fromLatin1(APP_NAME),
                 QStringLiteral("The passwords do not match."));
    return;
  }
  try {
    const QString email = create_email->text();
    const QString password = create_password->text();
    // The wording of the question is passed to the store, not its position in SECURITY_QUESTIONS.
    const QString question = create_question->currentText();
    const QString answer = create_answer->text();
    const qint64 user_id = _hashing([this, email, password, question, answer] {
      return _store->create_user(email, password, question, answer);
    });
    _finish(user_id);
  } catch (const StoreError& error) {
    show_warning(this, QString::fromLatin1(APP_NAME), error.message());
  }
}

// Calls the store directly, without _hashing. An account with an empty question gets the same
// message as an unknown email, and the label then keeps its earlier text.
void LoginDialog::_load_question() {
  if (_waiting) return;
  try {
    const std::optional<QString> question = _store->security_question(reset_email->text());
    if (!question || question->isEmpty()) {
      show_warning(this, QString::fromLatin1(APP_NAME),
                   QStringLiteral("No local account was found for that email."));
      return;
    }
    reset_question->setText(*question);
  } catch (const StoreError& error) {
    show_warning(this, QString::fromLatin1(APP_NAME), error.message());
  }
}

// Changes the password but signs nobody in: the user goes on to the sign-in page and enters the
// new password there. False from the store is reported with one message for both possible causes.
void LoginDialog::_do_reset() {
  if (_waiting) return;
  try {
    const QString email = reset_email->text();
    const QString answer = reset_answer->text();
    const QString password = reset_new_password->text();
    const bool reset = _hashing([this, email, answer, password] {
      return _store->reset_password(email, answer, password);
    });
    if (!reset) {
      show_warning(this, QString::fromLatin1(APP_NAME),
                   QStringLiteral("The answer was incorrect, or the new password is too short."));
      return;
    }
  } catch (const StoreError& error) {
    show_warning(this, QString::fromLatin1(APP_NAME), error.message());
    // The success message stands after the try block, so a failed reset has to leave here.
    return;
  }
  show_information(this, QString::fromLatin1(APP_NAME),
                   QStringLiteral("Your local password was reset."));
  // Changing the page also refits the dialog through currentChanged. The email is carried over so
  // it need not be typed again.
  stack->setCurrentIndex(SignInPage);
  login_email->setText(reset_email->text());
}

}  // namespace pellora::client
