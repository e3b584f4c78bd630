// The sign-in dialog on the offscreen platform with a real store in a temp folder; every box
// goes through the dialog seam.
#include "client/ui/dialogs/login_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <functional>
#include <memory>
#include <ostream>

#include "client/core/client_constants.h"
#include "client/core/database.h"
#include "client/ui/widgets/dialog_seam.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace pellora::client {
namespace {

// Creates the application on the first call and hands out the same one afterwards, since Qt allows
// only one per process. It is never deleted and lives until the process ends.
QApplication& test_app() {
  // Static because QApplication keeps a reference to argc and uses argv for its whole life; locals
  // would dangle after the first call.
  static int argc = 1;
  static char name[] = "pellora-login-dialog-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // Qt reads the platform name while the application is constructed, so the variable has to be
    // set first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// The one account that make_account() stores. The address is all lower case, so tests can type it
// with capitals and blanks around it and expect the same account.
const QString EMAIL = QStringLiteral("ada@example.com");
const QString PASSWORD = QStringLiteral("correct horse");
const QString QUESTION = QStringLiteral("What city were you born in?");
const QString ANSWER = QStringLiteral("London");

// Gives each test an empty store in its own temporary folder and a visible dialog working on that
// store. No account exists until a test calls make_account() or creates one through the dialog,
// which lets the refusal and creation tests start from a known state.
class LoginDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No widget may be constructed before the application exists.
    test_app();
    ASSERT_TRUE(dir_.isValid());
    // The second argument carries a fresh UUID, so tests never share that name even when they run
    // at the same time.
    store_ = std::make_unique<Database>(
        dir_.filePath(QStringLiteral("pellora.db")),
        QStringLiteral("pellora-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    // Interception starts before the dialog exists, so every box it raises is recorded for the
    // tests to read.
    DialogSeam::intercept();
    dialog_ = std::make_unique<LoginDialog>(store_.get());
    dialog_->show();
  }
  void TearDown() override {
    // The dialog goes first, while interception is still on and the store that it was given as a
    // raw pointer is still alive.
    dialog_.reset();
    DialogSeam::release();
  }

  qint64 make_account() { return store_->create_user(EMAIL, PASSWORD, QUESTION, ANSWER); }

  QString last_warning() const { return DialogSeam::last(DialogKind::Warning).text; }

  // Declaration order matters: members are destroyed in reverse, so the store goes before the
  // folder that holds its file.
  QTemporaryDir dir_;
  std::unique_ptr<Database> store_;
  std::unique_ptr<LoginDialog> dialog_;
};

TEST_F(LoginDialogTest, LayoutTextsAndObjectNames) {
  EXPECT_EQ(dialog_->windowTitle(), "Sign in to Pellora");
  EXPECT_EQ(dialog_->minimumWidth(), 430);
  EXPECT_TRUE(dialog_->isModal());
  EXPECT_EQ(dialog_->parentWidget(), nullptr);
  EXPECT_EQ(dialog_->stack->currentIndex(), LoginDialog::SignInPage);
  EXPECT_EQ(dialog_->stack->count(), 3);
  const QMargins margins = dialog_->layout()->contentsMargins();
  EXPECT_EQ(margins, QMargins(28, 28, 28, 28));

  // Looks the label up by object name. If several children share a name, findChild returns just
  // one of them, so this checks a single label per name.
  const auto* logo = dialog_->findChild<QLabel*>(QStringLiteral("Logo"));
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->text(), "Pellora");
  const auto* muted = dialog_->findChild<QLabel*>(QStringLiteral("Muted"));
  ASSERT_NE(muted, nullptr);
  EXPECT_EQ(muted->text(), "Sign in to continue to your local chats");

  struct Button {
    QPushButton* button;
    const char* text;
    const char* object_name;
  };
  // An empty object name in the table means the button must not have one, as for the button that
  // loads the question.
  for (const Button& b : {
           Button{dialog_->login_button, "Sign in", "PrimaryButton"},
           Button{dialog_->show_create_button, "Create account", "GhostButton"},
           Button{dialog_->show_reset_button, "Forgot password?", "GhostButton"},
           Button{dialog_->create_button, "Create local account", "PrimaryButton"},
           Button{dialog_->create_back_button, "Back to sign in", "GhostButton"},
           Button{dialog_->load_question_button, "Load question", ""},
           Button{dialog_->reset_button, "Reset password", "PrimaryButton"},
           Button{dialog_->reset_back_button, "Back to sign in", "GhostButton"},
       }) {
    EXPECT_EQ(b.button->text(), b.text);
    EXPECT_EQ(b.button->objectName(), b.object_name) << b.text;
  }

  struct Field {
    QLineEdit* field;
    bool masked;
  };
  for (const Field& f : {Field{dialog_->login_email, false}, Field{dialog_->login_password, true},
                         Field{dialog_->create_email, false}, Field{dialog_->create_password, true},
                         Field{dialog_->create_confirm, true}, Field{dialog_->create_answer, false},
                         Field{dialog_->reset_email, false}, Field{dialog_->reset_answer, false},
                         Field{dialog_->reset_new_password, true}}) {
    // Comparing two booleans catches both mistakes: a password shown in clear and an ordinary
    // field that is masked.
    EXPECT_EQ(f.field->echoMode() == QLineEdit::Password, f.masked)
        << f.field->objectName().toStdString();
  }
  EXPECT_TRUE(dialog_->login_email->placeholderText().contains('@'));

  // A fatal check, because the loop below reads four entries from both lists by index.
  ASSERT_EQ(dialog_->create_question->count(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(dialog_->create_question->itemText(i), SECURITY_QUESTIONS[i]);
  }
  EXPECT_EQ(dialog_->create_question->currentIndex(), 0);
  EXPECT_EQ(dialog_->reset_question->text(), "Enter your email, then click Load question.");
  EXPECT_TRUE(dialog_->reset_question->wordWrap());
}

// The row labels of the first form layout on a page, each with the widget of its row.
QList<QPair<QString, QWidget*>> form_rows(QWidget* page) {
  QList<QPair<QString, QWidget*>> rows;
  // Searches the page's children at any depth. A page without a form gives an empty list, which
  // then fails the comparison with the expected rows.
  const auto* form = page->findChild<QFormLayout*>();
  if (!form) return rows;
  for (int row = 0; row < form->rowCount(); ++row) {
    // Each row must have an item for both its label and its field, as the items are used straight
    // away. A label that is not a QLabel is reported as an empty text.
    const auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
    rows.append(
        {label ? label->text() : QString(), form->itemAt(row, QFormLayout::FieldRole)->widget()});
  }
  return rows;
}

TEST_F(LoginDialogTest, FormRowsAndSecurityQuestionsInOrder) {
  using Rows = QList<QPair<QString, QWidget*>>;
  // The expected rows hold widget pointers, so the comparison fails when a label sits beside the
  // wrong field, not only when a text or the order differs. The table is built inside the test
  // because the pointers belong to this test's dialog.
  const struct {
    const char* page;
    int index;
    Rows rows;
  } pages[] = {
      {"sign in",
       LoginDialog::SignInPage,
       {{"Email", dialog_->login_email}, {"Password", dialog_->login_password}}},
      {"create account",
       LoginDialog::CreatePage,
       {{"Email", dialog_->create_email},
        {"Password", dialog_->create_password},
        {"Confirm", dialog_->create_confirm},
        {"Security question", dialog_->create_question},
        {"Answer", dialog_->create_answer}}},
      {"reset password",
       LoginDialog::ResetPage,
       {{"Email", dialog_->reset_email},
        {"Question", dialog_->reset_question},
        {"Answer", dialog_->reset_answer},
        {"New password", dialog_->reset_new_password}}},
  };
  for (const auto& c : pages) {
    EXPECT_EQ(form_rows(dialog_->stack->widget(c.index)), c.rows) << c.page;
  }
  // The texts are spelled out here so that a change to the shared constant is noticed. Comparing
  // the combo box with that constant alone would pass whatever it held.
  const QStringList questions = {
      "What was the name of your first pet?",
      "What city were you born in?",
      "What is your favorite childhood book?",
      "What was the name of your first school?",
  };
  EXPECT_EQ(SECURITY_QUESTIONS, questions);
  EXPECT_EQ(dialog_->create_question->currentText(), questions[0]);
}

// Typed text must survive a trip to another page and back, so switching pages may neither clear
// nor rebuild the fields.
TEST_F(LoginDialogTest, PageButtonsSwitchPagesAndKeepTypedTexts) {
  dialog_->login_email->setText(QStringLiteral("typed@example.com"));
  dialog_->show_create_button->click();
  EXPECT_EQ(dialog_->stack->currentIndex(), LoginDialog::CreatePage);
  dialog_->create_email->setText(QStringLiteral("new@example.com"));
  dialog_->create_back_button->click();
  EXPECT_EQ(dialog_->stack->currentIndex(), LoginDialog::SignInPage);
  dialog_->show_reset_button->click();
  EXPECT_EQ(dialog_->stack->currentIndex(), LoginDialog::ResetPage);
  dialog_->reset_back_button->click();
  EXPECT_EQ(dialog_->stack->currentIndex(), LoginDialog::SignInPage);
  EXPECT_EQ(dialog_->login_email->text(), "typed@example.com");
  EXPECT_EQ(dialog_->create_email->text(), "new@example.com");
}

TEST_F(LoginDialogTest, EnterOnAFocusedButtonPressesIt) {
  // Qt reports the main key as Key_Return and the keypad key as Key_Enter, so both are tried. Each
  // pass ends on the sign-in page, where the next one starts.
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    dialog_->show_create_button->setFocus();
    QTest::keyClick(dialog_->show_create_button, key);
    EXPECT_EQ(dialog_->stack->currentIndex(), LoginDialog::CreatePage);
    QTest::keyClick(dialog_->create_back_button, key);
    EXPECT_EQ(dialog_->stack->currentIndex(), LoginDialog::SignInPage);
  }
}

// Each refusal: the fields to fill, the button, the warning, and that nobody was signed in.
TEST_F(LoginDialogTest, RefusalsShowTheirWarningAndKeepTheDialogOpen) {
  // The wrong password, duplicate e-mail and failed reset cases need an existing account to be
  // refused against.
  make_account();
  struct Case {
    const char* name;
    // Both functions take the dialog as an argument because every case runs on a dialog of its
    // own, which does not exist yet when the table is built.
    std::function<void(LoginDialog&)> fill;
    std::function<QPushButton*(LoginDialog&)> button;
    const char* warning;
  };
  auto sign_in = [](LoginDialog& d) { return d.login_button; };
  auto create = [](LoginDialog& d) { return d.create_button; };
  auto reset = [](LoginDialog& d) { return d.reset_button; };
  auto create_fields = [](const QString& email, const QString& password, const QString& confirm,
                          const QString& answer) {
    // Captures by value: the strings passed in are temporaries that are gone by the time the case
    // is run, so capturing references would leave them dangling.
    return [=](LoginDialog& d) {
      d.create_email->setText(email);
      d.create_password->setText(password);
      d.create_confirm->setText(confirm);
      d.create_answer->setText(answer);
    };
  };
  auto reset_fields = [](const QString& email, const QString& answer, const QString& password) {
    return [=](LoginDialog& d) {
      d.reset_email->setText(email);
      d.reset_answer->setText(answer);
      d.reset_new_password->setText(password);
    };
  };
  const std::vector<Case> cases = {
      {"unknown e-mail",
       [](LoginDialog& d) {
         d.login_email->setText(QStringLiteral("nobody@example.com"));
         d.login_password->setText(PASSWORD);
       },
       sign_in, "Incorrect email or password."},
      {"wrong password",
       [](LoginDialog& d) {
         d.login_email->setText(EMAIL);
         d.login_password->setText(QStringLiteral("wrong password"));
       },
       sign_in, "Incorrect email or password."},
      {"mismatch before an invalid e-mail",
       create_fields("not-an-email", "longenough1", "longenough2", "xy"), create,
       "The passwords do not match."},
      {"invalid e-mail", create_fields("not-an-email", "longenough", "longenough", "xy"), create,
       "Enter a valid email address."},
      {"short password", create_fields("new@example.com", "short", "short", "x"), create,
       "Password must be at least 8 characters."},
      {"missing answer", create_fields("new@example.com", "longenough", "longenough", "  "), create,
       "Enter a security answer."},
      {"one-character answer", create_fields("new@example.com", "longenough", "longenough", " x "),
       create, "Enter a security answer."},
      {"duplicate e-mail", create_fields(" ADA@example.com ", "longenough", "longenough", "xy"),
       create, "An account with that email already exists."},
      {"wrong answer", reset_fields(EMAIL, "Paris", "brand new password"), reset,
       "The answer was incorrect, or the new password is too short."},
      {"short new password", reset_fields(EMAIL, ANSWER, "short"), reset,
       "The answer was incorrect, or the new password is too short."},
      {"reset without account", reset_fields("nobody@example.com", ANSWER, "brand new password"),
       reset, "The answer was incorrect, or the new password is too short."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh dialog per case keeps typed text and page state from leaking into the next one; the
    // store is shared, so no case may change it.
    LoginDialog dialog(store_.get());
    QSignalSpy logged_in(&dialog, &LoginDialog::logged_in);
    dialog.show();
    // Drops the boxes recorded by earlier cases, so the count of one below belongs to this click.
    DialogSeam::clear();
    c.fill(dialog);
    c.button(dialog)->click();
    ASSERT_EQ(DialogSeam::shown().size(), 1);
    EXPECT_EQ(DialogSeam::last().kind, DialogKind::Warning);
    EXPECT_EQ(DialogSeam::last().title, "Pellora");
    EXPECT_EQ(DialogSeam::last().text, c.warning);
    // The box must belong to this dialog, not to the fixture's dialog, which is also open.
    EXPECT_EQ(DialogSeam::last().parent, &dialog);
    EXPECT_EQ(logged_in.count(), 0);
    EXPECT_TRUE(dialog.isVisible());
    // Rejected is also the result of a dialog that has not finished, so the visibility check above
    // is what shows that it stayed open.
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(store_->setting(QStringLiteral("current_user_id")), "");
  }
  // The failed reset left the old password in place.
  EXPECT_TRUE(store_->authenticate(EMAIL, PASSWORD).has_value());
}

TEST_F(LoginDialogTest, SignInIgnoresCapitalsAndBlanksAndRemembersTheAccount) {
  const qint64 id = make_account();
  QSignalSpy logged_in(dialog_.get(), &LoginDialog::logged_in);
  // Differs from the stored address in both capitals and surrounding blanks, and must still find
  // the account.
  dialog_->login_email->setText(QStringLiteral("  Ada@EXAMPLE.com "));
  dialog_->login_password->setText(PASSWORD);
  dialog_->login_button->click();
  EXPECT_EQ(DialogSeam::shown().size(), 0);
  ASSERT_EQ(logged_in.count(), 1);
  EXPECT_EQ(logged_in.at(0).at(0).toLongLong(), id);
  EXPECT_EQ(dialog_->result(), QDialog::Accepted);
  EXPECT_FALSE(dialog_->isVisible());
  // The setting holds the account id as decimal text, the same id that the signal carries.
  EXPECT_EQ(store_->setting(QStringLiteral("current_user_id")), QString::number(id));
}

TEST_F(LoginDialogTest, CreatingAnAccountSignsItIn) {
  QSignalSpy logged_in(dialog_.get(), &LoginDialog::logged_in);
  dialog_->show_create_button->click();
  dialog_->create_email->setText(QStringLiteral("grace@example.com"));
  dialog_->create_password->setText(QStringLiteral("hopper1906"));
  dialog_->create_confirm->setText(QStringLiteral("hopper1906"));
  // Picks an entry other than the preselected first one, so storing the default instead of the
  // chosen question would fail the check below.
  dialog_->create_question->setCurrentIndex(2);
  dialog_->create_answer->setText(QStringLiteral("Moby Dick"));
  dialog_->create_button->click();

  // On failure the text of the last box is printed, which tells why the account was refused.
  EXPECT_EQ(DialogSeam::shown().size(), 0) << DialogSeam::last().text.toStdString();
  ASSERT_EQ(logged_in.count(), 1);
  // The id comes from the signal and is then looked up in the store, which ties the announced
  // account to the one just written.
  const qint64 id = logged_in.at(0).at(0).toLongLong();
  EXPECT_EQ(dialog_->result(), QDialog::Accepted);
  EXPECT_EQ(store_->setting(QStringLiteral("current_user_id")), QString::number(id));
  const auto account = store_->user(id);
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->email, "grace@example.com");
  EXPECT_EQ(account->security_question, SECURITY_QUESTIONS[2]);
  // A new account starts with 1000 credits.
  EXPECT_DOUBLE_EQ(account->credits, 1000.0);
  EXPECT_TRUE(
      store_->authenticate(QStringLiteral("grace@example.com"), QStringLiteral("hopper1906")));
}

// Runs a successful lookup first, so the failed one has a loaded question to leave in place.
// Starting with the failure would only show that the initial hint stays.
TEST_F(LoginDialogTest, LoadQuestionShowsTheStoredQuestionOrKeepsTheLabel) {
  make_account();
  dialog_->show_reset_button->click();
  dialog_->reset_email->setText(QStringLiteral(" ADA@example.com"));
  dialog_->load_question_button->click();
  EXPECT_EQ(DialogSeam::shown().size(), 0);
  EXPECT_EQ(dialog_->reset_question->text(), QUESTION);

  dialog_->reset_email->setText(QStringLiteral("nobody@example.com"));
  dialog_->load_question_button->click();
  EXPECT_EQ(last_warning(), "No local account was found for that email.");
  EXPECT_EQ(DialogSeam::last().title, "Pellora");
  EXPECT_EQ(dialog_->reset_question->text(), QUESTION) << "the label keeps its previous text";
}

// Answers the question without ever pressing the load button: the reset works from the e-mail and
// answer alone. It then returns to the sign-in page, and the user still has to sign in with the
// new password.
TEST_F(LoginDialogTest, ResetWithoutLoadingTheQuestionSignsNobodyIn) {
  make_account();
  QSignalSpy logged_in(dialog_.get(), &LoginDialog::logged_in);
  dialog_->show_reset_button->click();
  dialog_->reset_email->setText(QStringLiteral(" Ada@Example.com "));
  dialog_->reset_answer->setText(ANSWER);
  dialog_->reset_new_password->setText(QStringLiteral("a much newer password"));
  dialog_->reset_button->click();

  ASSERT_EQ(DialogSeam::shown().size(), 1);
  // Success is announced with an information box, where refusals use a warning.
  EXPECT_EQ(DialogSeam::last().kind, DialogKind::Information);
  EXPECT_EQ(DialogSeam::last().title, "Pellora");
  EXPECT_EQ(DialogSeam::last().text, "Your local password was reset.");
  EXPECT_EQ(dialog_->stack->currentIndex(), LoginDialog::SignInPage);
  // The address is carried over with its blanks and capitals, so the sign-ins below need only a
  // password.
  EXPECT_EQ(dialog_->login_email->text(), " Ada@Example.com ") << "the e-mail as typed";
  EXPECT_EQ(logged_in.count(), 0);
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_EQ(store_->setting(QStringLiteral("current_user_id")), "");

  // Asks the store directly first, so a failure here points to the reset and not to the sign-in
  // page.
  EXPECT_FALSE(store_->authenticate(EMAIL, PASSWORD).has_value());
  // The old password is tried through the dialog before the new one. The refusal leaves the dialog
  // usable, and the final count of one shows that only the second attempt signed in.
  dialog_->login_password->setText(PASSWORD);
  dialog_->login_button->click();
  EXPECT_EQ(last_warning(), "Incorrect email or password.");
  dialog_->login_password->setText(QStringLiteral("a much newer password"));
  dialog_->login_button->click();
  EXPECT_EQ(logged_in.count(), 1);
}

TEST_F(LoginDialogTest, EnterInTheLastFieldRunsThePagesAction) {
  make_account();
  QSignalSpy logged_in(dialog_.get(), &LoginDialog::logged_in);
  dialog_->login_email->setText(EMAIL);
  dialog_->login_password->setText(PASSWORD);
  // Emits the field's signal directly, so this covers its connection to the sign-in action without
  // depending on keyboard focus. A count of exactly one also shows that the action did not run
  // twice.
  emit dialog_->login_password->returnPressed();
  EXPECT_EQ(logged_in.count(), 1);
}

}  // namespace
}  // namespace pellora::client
