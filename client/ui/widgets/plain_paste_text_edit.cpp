#include "client/ui/widgets/plain_paste_text_edit.h"

#include <QMimeData>
#include <QTextCursor>

namespace pellora::client {

PlainPasteTextEdit::PlainPasteTextEdit(QWidget* parent) : QTextEdit(parent) {
  setAcceptRichText(false);
}

bool PlainPasteTextEdit::canInsertFromMimeData(const QMimeData* source) const {
  return source != nullptr && source->hasText();
}

void PlainPasteTextEdit::insertFromMimeData(const QMimeData* source) {
  // Qt would read "text/markdown" as Markdown even with rich text off; only the text counts.
  if (source == nullptr || !source->hasText()) return;
  QString text = source->text();
  text.remove(QChar::ObjectReplacementCharacter);
  textCursor().insertText(text);
  ensureCursorVisible();
}

}  // namespace pellora::client
