// What a screen reader hears in the sign-in dialog.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "client/ui/access/accessible_names.h"
#include "client/ui/dialogs/login_dialog.h"
#include "client/ui/style/contrast.h"

namespace pellora::client {

// Gives the fields and buttons of the sign-in dialog the words a screen reader speaks for them. It
// reads the dialog's public widget pointers, which stay null until the pages are built, so it has
// to run after all three pages exist. Some names repeat, such as "Email" on each page and "Back to
// sign in" on two, which stays clear because a stacked widget shows one page at a time.
void name_login_dialog(LoginDialog& d) {
  set_accessible(d.login_email, "Email");
  keep_placeholder_readable(d.login_email);
  set_accessible(d.login_password, "Password");
  set_accessible(d.login_button, "Sign in");
  set_accessible(d.show_create_button, "Create account");
  set_accessible(d.show_reset_button, "Forgot password?");
  set_accessible(d.create_email, "Email");
  set_accessible(d.create_password, "Password");
  set_accessible(d.create_confirm, "Confirm password");
  set_accessible(d.create_question, "Security question");
  set_accessible(d.create_answer, "Security answer");
  set_accessible(d.create_button, "Create local account");
  set_accessible(d.create_back_button, "Back to sign in");
  set_accessible(d.reset_email, "Email");
  set_accessible(d.reset_question, "Security question");
  set_accessible(d.reset_answer, "Security answer");
  set_accessible(d.reset_new_password, "New password");
  set_accessible(d.load_question_button, "Load question");
  set_accessible(d.reset_button, "Reset password");
  set_accessible(d.reset_back_button, "Back to sign in");
}

}  // namespace pellora::client
