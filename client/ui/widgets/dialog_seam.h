#pragma once
// Every modal box, input dialog and open-files dialog of the client goes through these free
// functions, so that tests can pre-answer them and read back what was shown without ever
// entering a modal event loop. GUI thread only.
//
// In the application the functions open the real Qt dialogs:
//   show_information / show_warning: QMessageBox with one OK button, titled as given;
//   ask_question: QMessageBox with Yes and No buttons, titled as given; true only for Yes;
//   confirm_destructive: QMessageBox whose buttons name the action ("Delete") and "Cancel",
//     with Cancel the default, so Return and Escape both keep what is there;
//   get_text / get_multiline_text: QInputDialog::getText / getMultiLineText;
//   get_open_file_names: QFileDialog::getOpenFileNames (several files may be chosen).
//
// In a test, DialogSeam::intercept() switches every later call to the recorder:
//   DialogSeam::intercept();
//   DialogSeam::answer_question(true);              // next question box answers Yes
//   DialogSeam::answer_confirmation(true);          // next destructive box: its action button
//   DialogSeam::answer_text("New title");           // next input dialog is accepted with this
//   DialogSeam::answer_files({"/tmp/a.png"});       // next open-files dialog chooses these
//   ... drive the widgets ...
//   EXPECT_EQ(DialogSeam::last(DialogKind::Warning).text, "Incorrect email or password.");
// Information and warning boxes need no answer; questions, text inputs and file dialogs take
// their answers in the order queued, one queue per kind. An intercepted call with no answer
// queued aborts the test program (qFatal) with the dialog's title and text, rather than hanging
// in a modal loop or guessing an answer.
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

class QMessageBox;

namespace pellora::client {

void show_information(QWidget* parent, const QString& title, const QString& text);
void show_warning(QWidget* parent, const QString& title, const QString& text);
// True when the user pressed Yes; No, Escape and closing the box give false.
bool ask_question(QWidget* parent, const QString& title, const QString& text);
// True only when the user pressed the button named `action`; Cancel (the default button),
// Return, Escape and closing the box give false.
bool confirm_destructive(QWidget* parent, const QString& title, const QString& text,
                         const QString& action);
// The box confirm_destructive shows, not yet run (for tests of its buttons and default).
QMessageBox* make_destructive_box(QWidget* parent, const QString& title, const QString& text,
                                  const QString& action);
// One-line input; *ok (when given) tells whether the dialog was accepted.
QString get_text(QWidget* parent, const QString& title, const QString& label,
                 const QString& text = QString(), bool* ok = nullptr);
// Multi-line input, otherwise as get_text.
QString get_multiline_text(QWidget* parent, const QString& title, const QString& label,
                           const QString& text = QString(), bool* ok = nullptr);
// The chosen files, empty when cancelled. `filter` uses Qt's "Name (*.a *.b);;Other (*)" form.
QStringList get_open_file_names(QWidget* parent, const QString& caption,
                                const QString& dir = QString(), const QString& filter = QString());
// The file chosen to save to, empty when cancelled; `path` is the suggested folder and name.
QString get_save_file_name(QWidget* parent, const QString& caption, const QString& path = QString(),
                           const QString& filter = QString());

enum class DialogKind {
  Information,
  Warning,
  Question,
  Text,
  MultiLineText,
  OpenFiles,
  SaveFile,
  Confirmation
};

// One dialog as it was asked for. For text inputs `label` is the field's label and `value` the
// pre-filled text; for a destructive confirmation `label` is the action button's text and
// `value` the default button's ("Cancel"); for the file dialogs `title` is the caption, `text` the folder (the suggested
// path for a save dialog) and `filter` the filter; a save dialog's choice is in `result`.
// `answered_yes`, `accepted` and `result` say what the recorder answered.
struct DialogRecord {
  DialogKind kind = DialogKind::Information;
  QPointer<QWidget> parent;
  QString title;
  QString text;
  QString label;
  QString value;
  QString filter;
  bool answered_yes = false;
  bool accepted = false;
  QString result;
  QStringList files;
};

// Test side of the seam. All state is process-wide and GUI-thread only.
class DialogSeam {
 public:
  // Record instead of showing real dialogs from now on; clears earlier answers and records.
  static void intercept();
  // Back to real dialogs; clears answers and records.
  static void release();
  static bool intercepting();
  // Forget queued answers and recorded dialogs, staying in the current mode.
  static void clear();

  static void answer_question(bool yes);
  // true answers like pressing the action button, false like Cancel.
  static void answer_confirmation(bool confirm);
  // accepted=false answers like pressing Cancel (the text is then ignored).
  static void answer_text(const QString& text, bool accepted = true);
  static void answer_multiline_text(const QString& text, bool accepted = true);
  // An empty list answers like pressing Cancel.
  static void answer_files(const QStringList& files);
  // The next save dialog chooses this file; an empty path answers like pressing Cancel.
  static void answer_save_file(const QString& path);

  // Queued answers not yet used (a test can check that every answer was consumed).
  static int pending_answers();

  // Every dialog since the last intercept()/clear(), oldest first.
  static const QList<DialogRecord>& shown();
  // Only the dialogs of one kind, oldest first.
  static QList<DialogRecord> shown(DialogKind kind);
  // The newest dialog (of one kind); a default record with empty texts when there is none.
  static DialogRecord last();
  static DialogRecord last(DialogKind kind);
  static int count(DialogKind kind);
};

}  // namespace pellora::client
