#pragma once
// Marking found words in a text view without touching its text: extra selections with a
// background colour. GUI thread only.
#include <QColor>
#include <QStringList>

class QTextEdit;

namespace pellora::client {

// Marks every occurrence of every term (ignoring case) in the view's document, replacing earlier
// marks; returns how many were marked.
int mark_terms(QTextEdit* view, const QStringList& terms, const QColor& background);

}  // namespace pellora::client
