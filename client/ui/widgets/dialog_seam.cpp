/*
 * Each asking function either runs a modal Qt dialog or, while the intercepting flag is set,
 * records the call and returns at once without an event loop. The flag, the answer queues and the
 * list of records sit in one process-wide state object, which the free functions and DialogSeam
 * share. A test calls intercept() first, queues answers, drives the widgets and then reads the
 * records. That order matters, because intercept() and release() both empty the queues and the
 * records.
 */
#include "client/ui/widgets/dialog_seam.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <deque>
#include <memory>

#include "client/ui/widgets/multiline_text_dialog.h"

namespace pellora::client {
namespace {

// Acceptance is kept apart from the text because an accepted empty text and a cancelled dialog are
// different answers. The file queues need no such flag, since an empty value there means
// cancelled.
struct TextAnswer {
  QString text;
  bool accepted = true;
};

// Each queue is filled at the back by its DialogSeam answer function and drained at the front by
// the matching dialog function. Order therefore counts within one kind but not between kinds: a
// text queued before a question does not have to be used first.
struct SeamState {
  bool intercepting = false;
  std::deque<bool> questions;
  std::deque<bool> confirmations;
  std::deque<TextAnswer> texts;
  std::deque<TextAnswer> multiline_texts;
  std::deque<QStringList> files;
  std::deque<QString> save_files;
  QList<DialogRecord> shown;
};

// A function-local static is built on the first call, so code that runs during static
// initialisation can use it too. The reference lets callers change the one shared object in place.
SeamState& state() {
  static SeamState s;
  return s;
}

const char* kind_name(DialogKind kind) {
  switch (kind) {
    case DialogKind::Information:
      return "information box";
    case DialogKind::Warning:
      return "warning box";
    case DialogKind::Question:
      return "question box";
    case DialogKind::Text:
      return "text input dialog";
    case DialogKind::MultiLineText:
      return "multi-line text input dialog";
    case DialogKind::OpenFiles:
      return "open-files dialog";
    case DialogKind::SaveFile:
      return "save dialog";
    case DialogKind::Confirmation:
      return "confirmation box";
  }
  // Reached only for a value that is not an enumerator. The switch has no default label, so a
  // compiler can warn when a new kind is left out.
  return "dialog";
}

// Callers read the front of their queue straight after the empty check, which is undefined on an
// empty deque, so this must not return.
[[noreturn]] void fail_unanswered(const DialogRecord& record) {
  // Text inputs are recorded with an empty text and their prompt in label, so the label stands in
  // for the text in the message.
  qFatal("DialogSeam: %s \"%s\" (%s) was opened with no answer queued", kind_name(record.kind),
         qUtf8Printable(record.title),
         qUtf8Printable(record.text.isEmpty() ? record.label : record.text));
}

DialogRecord make_record(DialogKind kind, QWidget* parent, const QString& title,
                         const QString& text) {
  DialogRecord record;
  record.kind = kind;
  record.parent = parent;
  record.title = title;
  record.text = text;
  return record;
}

// Shared by both text inputs, which differ only in the queue they pass. The record is a copy,
// completed here before it is stored. An answer of "abc" with accepted false is recorded with an
// empty result, returns an empty string and sets *ok to false.
QString answer_text_input(DialogRecord record, std::deque<TextAnswer>& queue, bool* ok) {
  if (queue.empty()) fail_unanswered(record);
  const TextAnswer answer = queue.front();
  queue.pop_front();
  record.accepted = answer.accepted;
  record.result = answer.accepted ? answer.text : QString();
  state().shown.append(record);
  if (ok) *ok = answer.accepted;
  return record.result;
}

// The texts carry file names, titles and store messages: shown as typed, never as markup (a
// message box would take text that starts like a tag as rich text).
int run_message_box(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                    const QString& text, QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  return box.exec();
}

}  // namespace

void show_information(QWidget* parent, const QString& title, const QString& text) {
  if (state().intercepting) {
    state().shown.append(make_record(DialogKind::Information, parent, title, text));
    return;
  }
  run_message_box(QMessageBox::Information, parent, title, text, QMessageBox::Ok);
}

void show_warning(QWidget* parent, const QString& title, const QString& text) {
  if (state().intercepting) {
    state().shown.append(make_record(DialogKind::Warning, parent, title, text));
    return;
  }
  run_message_box(QMessageBox::Warning, parent, title, text, QMessageBox::Ok);
}

bool ask_question(QWidget* parent, const QString& title, const QString& text) {
  if (state().intercepting) {
    DialogRecord record = make_record(DialogKind::Question, parent, title, text);
    if (state().questions.empty()) fail_unanswered(record);
    // The answer is copied out before pop_front(), which destroys the queued element.
    record.answered_yes = state().questions.front();
    record.accepted = record.answered_yes;
    state().questions.pop_front();
    state().shown.append(record);
    return record.answered_yes;
  }
  return run_message_box(QMessageBox::Question, parent, title, text,
                         QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

// The caller has to delete the box when parent is null. With a parent, deleting the box early is
// fine too, as Qt then takes it off the parent's list of children.
QMessageBox* make_destructive_box(QWidget* parent, const QString& title, const QString& text,
                                  const QString& action) {
  // NoButton keeps the box from starting with a standard button, so the two added below are its
  // only ones.
  auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::NoButton, parent);
  box->setTextFormat(Qt::PlainText);
  box->addButton(action, QMessageBox::DestructiveRole);
  QPushButton* cancel = box->addButton(QMessageBox::Cancel);
  // Set explicitly so the wording does not depend on the platform or a translation.
  cancel->setText(QStringLiteral("Cancel"));
  box->setDefaultButton(cancel);
  // Escape or closing the box now counts as a click on Cancel, which confirm_destructive reads as
  // false.
  box->setEscapeButton(cancel);
  return box;
}

bool confirm_destructive(QWidget* parent, const QString& title, const QString& text,
                         const QString& action) {
  if (state().intercepting) {
    DialogRecord record = make_record(DialogKind::Confirmation, parent, title, text);
    record.label = action;
    // Has to match the default button set in make_destructive_box, as no box is built on this
    // path.
    record.value = QStringLiteral("Cancel");
    if (state().confirmations.empty()) fail_unanswered(record);
    record.answered_yes = state().confirmations.front();
    record.accepted = record.answered_yes;
    state().confirmations.pop_front();
    state().shown.append(record);
    return record.answered_yes;
  }
  std::unique_ptr<QMessageBox> box(make_destructive_box(parent, title, text, action));
  box->exec();
  // The action is a custom button, for which exec() gives no StandardButton value to compare, so
  // the clicked button's role decides.
  return box->buttonRole(box->clickedButton()) == QMessageBox::DestructiveRole;
}

QString get_text(QWidget* parent, const QString& title, const QString& label, const QString& text,
                 bool* ok) {
  if (state().intercepting) {
    DialogRecord record = make_record(DialogKind::Text, parent, title, QString());
    record.label = label;
    record.value = text;
    return answer_text_input(record, state().texts, ok);
  }
  return QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, ok);
}

QString get_multiline_text(QWidget* parent, const QString& title, const QString& label,
                           const QString& text, bool* ok) {
  if (state().intercepting) {
    DialogRecord record = make_record(DialogKind::MultiLineText, parent, title, QString());
    record.label = label;
    record.value = text;
    return answer_text_input(record, state().multiline_texts, ok);
  }
  // On the heap and watched, as Qt's own does: the parent may go while the dialog runs.
  QPointer<QInputDialog> dialog = new QInputDialog(parent);
  prepare_multiline_text_dialog(*dialog, title, label, text);
  const bool accepted = dialog->exec() == QDialog::Accepted;
  // The pointer turns null if the parent was destroyed, and the dialog with it, during exec(). The
  // dialog must not be touched then, and the caller sees a cancel.
  if (!dialog) {
    if (ok) *ok = false;
    return QString();
  }
  // Read before the delete below, since the text lives in the dialog.
  const QString value = accepted ? dialog->textValue() : QString();
  delete dialog;
  if (ok) *ok = accepted;
  return value;
}

QStringList get_open_file_names(QWidget* parent, const QString& caption, const QString& dir,
                                const QString& filter) {
  if (state().intercepting) {
    DialogRecord record = make_record(DialogKind::OpenFiles, parent, caption, dir);
    record.filter = filter;
    if (state().files.empty()) fail_unanswered(record);
    record.files = state().files.front();
    // Derived from the list: one queued path gives true, an empty list gives false. The paths go
    // in files, and result stays empty.
    record.accepted = !record.files.isEmpty();
    state().files.pop_front();
    state().shown.append(record);
    return record.files;
  }
  return QFileDialog::getOpenFileNames(parent, caption, dir, filter);
}

QString get_save_file_name(QWidget* parent, const QString& caption, const QString& path,
                           const QString& filter) {
  if (state().intercepting) {
    DialogRecord record = make_record(DialogKind::SaveFile, parent, caption, path);
    record.filter = filter;
    if (state().save_files.empty()) fail_unanswered(record);
    record.result = state().save_files.front();
    record.accepted = !record.result.isEmpty();
    state().save_files.pop_front();
    state().shown.append(record);
    return record.result;
  }
  return QFileDialog::getSaveFileName(parent, caption, path, filter);
}

void DialogSeam::intercept() {
  clear();
  state().intercepting = true;
}

// Records go too, so a test has to read them before calling this.
void DialogSeam::release() {
  clear();
  state().intercepting = false;
}

bool DialogSeam::intercepting() {
  return state().intercepting;
}

void DialogSeam::clear() {
  SeamState& s = state();
  s.questions.clear();
  s.confirmations.clear();
  s.texts.clear();
  s.multiline_texts.clear();
  s.files.clear();
  s.save_files.clear();
  s.shown.clear();
}

// The answer functions do not check the mode. An answer queued before intercept() is accepted here
// but then dropped by its clear().
void DialogSeam::answer_confirmation(bool confirm) {
  state().confirmations.push_back(confirm);
}

void DialogSeam::answer_question(bool yes) {
  state().questions.push_back(yes);
}

void DialogSeam::answer_text(const QString& text, bool accepted) {
  state().texts.push_back({text, accepted});
}

void DialogSeam::answer_multiline_text(const QString& text, bool accepted) {
  state().multiline_texts.push_back({text, accepted});
}

// An empty list is still one queued entry: it counts as pending and answers one dialog, whereas an
// empty queue aborts.
void DialogSeam::answer_files(const QStringList& files) {
  state().files.push_back(files);
}

void DialogSeam::answer_save_file(const QString& path) {
  state().save_files.push_back(path);
}

// Two queued questions and one text give 3, and 2 after one intercepted ask_question().
int DialogSeam::pending_answers() {
  const SeamState& s = state();
  return static_cast<int>(s.questions.size() + s.confirmations.size() + s.texts.size() + s.multiline_texts.size() +
                          s.files.size() + s.save_files.size());
}

// This is the live list, which later dialogs extend and clear() empties; copy it to keep a
// snapshot.
const QList<DialogRecord>& DialogSeam::shown() {
  return state().shown;
}

QList<DialogRecord> DialogSeam::shown(DialogKind kind) {
  QList<DialogRecord> out;
  for (const DialogRecord& record : state().shown) {
    if (record.kind == kind) out.append(record);
  }
  return out;
}

// With nothing recorded, the kind is the default Information, so the kind alone does not show that
// a box appeared.
DialogRecord DialogSeam::last() {
  return state().shown.isEmpty() ? DialogRecord{} : state().shown.last();
}

DialogRecord DialogSeam::last(DialogKind kind) {
  const QList<DialogRecord>& all = state().shown;
  // Walks from the newest record back. After Warning A, Question B, Warning C, asking for Warning
  // gives C.
  for (auto it = all.crbegin(); it != all.crend(); ++it) {
    if (it->kind == kind) return *it;
  }
  DialogRecord none;
  // Keeps the requested kind even when there is no match, where a default record would say
  // Information.
  none.kind = kind;
  return none;
}

int DialogSeam::count(DialogKind kind) {
  return static_cast<int>(shown(kind).size());
}

}  // namespace pellora::client
