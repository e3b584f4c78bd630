/*
 * Builds a note from a label and two buttons, on the row that make_note_row() lays out. The note
 * saves and copies nothing itself: clicks are passed on as signals, and the owner acts on them and
 * may then set a new reason.
 */
#include "client/ui/cards/unsaved_note.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "client/ui/cards/note_row.h"

namespace pellora::client {

// A reason that is empty or only blanks leaves the fixed sentence alone, with no trailing line
// break.
QString UnsavedNote::text_for(const QString& reason) {
  const QString why = reason.trimmed();
  const QString fixed = QString::fromLatin1(UNSAVED_ANSWER_TEXT);
  return why.isEmpty() ? fixed : fixed + QChar('\n') + why;
}

UnsavedNote::UnsavedNote(const Palette& theme, const QString& reason, QWidget* parent)
    : QFrame(parent) {
  setObjectName("UnsavedNote");
  const NoteRow row = make_note_row(this, text_for(reason));
  _label = row.label;
  _label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Has to come after _label is set, because set_theme() uses it without a check.
  set_theme(theme);
  _save = new QPushButton(QStringLiteral("Save again"), this);
  _save->setAccessibleName(QStringLiteral("Save the answer again"));
  _copy = new QPushButton(QStringLiteral("Copy"), this);
  _copy->setAccessibleName(QStringLiteral("Copy the unsaved answer"));
  connect(_save, &QPushButton::clicked, this, &UnsavedNote::save_requested);
  connect(_copy, &QPushButton::clicked, this, &UnsavedNote::copy_requested);
  row.layout->addWidget(_save);
  row.layout->addWidget(_copy);
}

// Rebuilds the whole text, so a new reason replaces the old one instead of adding to it.
void UnsavedNote::set_reason(const QString& reason) {
  _label->setText(text_for(reason));
}

void UnsavedNote::set_theme(const Palette& theme) {
  _label->setStyleSheet(QStringLiteral("color: %1;").arg(theme["danger"]));
}

}  // namespace pellora::client
