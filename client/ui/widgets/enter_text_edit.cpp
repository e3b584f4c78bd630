#include "client/ui/widgets/enter_text_edit.h"

#include <QKeyEvent>

#include "client/ui/widgets/offered_files.h"

namespace pellora::client {

EnterTextEdit::EnterTextEdit(QWidget* parent) : PlainPasteTextEdit(parent) {}

bool EnterTextEdit::canInsertFromMimeData(const QMimeData* source) const {
  return !offered_files(source).empty() || PlainPasteTextEdit::canInsertFromMimeData(source);
}

void EnterTextEdit::insertFromMimeData(const QMimeData* source) {
  // A copied file's path or a screenshot is never typed into the message: it is attached.
  const OfferedFiles offer = offered_files(source);
  if (offer.empty()) return PlainPasteTextEdit::insertFromMimeData(source);
  emit files_offered(offer.paths, offer.image);
}

void EnterTextEdit::keyPressEvent(QKeyEvent* event) {
  const bool is_enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (!is_enter) {
    PlainPasteTextEdit::keyPressEvent(event);
    return;
  }
  if (event->modifiers() & Qt::ShiftModifier) {
    // Shift wins over Ctrl: handled as a plain Shift+Enter, which breaks the line (the text
    // edit itself would ignore Ctrl+Shift+Enter).
    const Qt::KeyboardModifiers kept =
        event->modifiers() & (Qt::ShiftModifier | Qt::KeypadModifier);
    QKeyEvent line_break(event->type(), event->key(), kept, event->text(), event->isAutoRepeat(),
                         static_cast<quint16>(event->count()));
    PlainPasteTextEdit::keyPressEvent(&line_break);
    event->setAccepted(line_break.isAccepted());
    return;
  }
  event->accept();
  if (event->modifiers() & Qt::ControlModifier) {
    emit direct_submit();
  } else {
    emit clarify_submit();
  }
}

}  // namespace pellora::client
