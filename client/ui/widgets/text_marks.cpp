/*
 * Gathers a selection for each match and hands the view the whole list at once, so finding nothing
 * clears the old marks.
 */
#include "client/ui/widgets/text_marks.h"

#include <QTextDocument>
#include <QTextEdit>

namespace pellora::client {

int mark_terms(QTextEdit* view, const QStringList& terms, const QColor& background) {
  QList<QTextEdit::ExtraSelection> marks;
  QTextDocument* document = view->document();
  for (const QString& term : terms) {
    if (term.isEmpty()) continue;
    // Each search resumes after the previous match's end: "aa" is marked twice in "aaaa".
    for (QTextCursor found = document->find(term, 0); !found.isNull();
         found = document->find(term, found)) {
      QTextEdit::ExtraSelection mark;
      mark.cursor = found;
      mark.format.setBackground(background);
      marks.append(mark);
    }
  }
  view->setExtraSelections(marks);
  return int(marks.size());
}

}  // namespace pellora::client
