/*
 * Builds the shared row layout on the caller's frame and hands back layout and label, both owned
 * through the frame, for the caller to extend.
 */
#include "client/ui/cards/note_row.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>

namespace pellora::client {

NoteRow make_note_row(QFrame* note, const QString& text) {
  auto* row = new QHBoxLayout(note);
  row->setContentsMargins(0, 2, 0, 0);
  row->setSpacing(8);
  auto* label = new QLabel(text, note);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  row->addWidget(label, 1);
  return {row, label};
}

}  // namespace pellora::client
