#pragma once
// The row of a note under an answer (it broke off, it is not saved): its line of plain text,
// wrapping, then the note's buttons, added by the caller.
#include <QString>

class QFrame;
class QHBoxLayout;
class QLabel;

namespace pellora::client {

struct NoteRow {
  QHBoxLayout* layout;
  QLabel* label;
};

// Lays `note` out as a row holding a label with `text`.
NoteRow make_note_row(QFrame* note, const QString& text);

}  // namespace pellora::client
