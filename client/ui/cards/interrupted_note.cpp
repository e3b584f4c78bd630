#include "client/ui/cards/interrupted_note.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "client/ui/cards/note_row.h"

namespace pellora::client {

QString InterruptedNote::text_for(const QString& reason) {
  // A failure reads as its fixed sentence, then on the next line what a person can act on
  // (the upstream's own reason), as on an error card.
  const QString trimmed = reason.trimmed();
  QString why = trimmed.section(QChar('\n'), 0, 0).trimmed();
  const QString detail = trimmed.section(QChar('\n'), 1).trimmed();
  while (why.endsWith(QChar('.'))) why.chop(1);
  QString text = why.isEmpty() ? QStringLiteral("The answer was interrupted.")
                               : QStringLiteral("The answer was interrupted: %1.").arg(why);
  if (!detail.isEmpty()) text += QChar('\n') + detail;
  return text;
}

InterruptedNote::InterruptedNote(const Palette& theme, const QString& reason, QWidget* parent)
    : QFrame(parent) {
  setObjectName("InterruptedNote");
  const NoteRow row = make_note_row(this, text_for(reason));
  _label = row.label;
  _label->setStyleSheet(QStringLiteral("color: %1;").arg(theme["muted"]));
  _retry = new QPushButton(QStringLiteral("Retry"), this);
  _retry->setAccessibleName(QStringLiteral("Retry the interrupted answer"));
  connect(_retry, &QPushButton::clicked, this, &InterruptedNote::retry_requested);
  row.layout->addWidget(_retry);
}

}  // namespace pellora::client
