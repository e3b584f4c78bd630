/*
 * Recolours the links of a finished document in two passes, first noting where the anchor
 * fragments lie and then formatting those ranges. It works on the document's present content, so
 * links added later need another call.
 */
#include "client/ui/style/link_colours.h"

#include <QList>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <utility>

namespace pellora::client {

void colour_links(QTextDocument* document, const QColor& colour) {
  if (!document || !colour.isValid()) return;
  QTextCharFormat link_format;
  link_format.setForeground(colour);
  // Collected first: changing a fragment's format may merge or split the fragments walked.
  QList<std::pair<int, int>> links;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (fragment.isValid() && fragment.charFormat().isAnchor()) {
        links.append({fragment.position(), fragment.length()});
      }
    }
  }
  // Formatting moves no characters, so the noted positions stay valid throughout this pass.
  QTextCursor cursor(document);
  for (const auto& [position, length] : links) {
    cursor.setPosition(position);
    cursor.setPosition(position + length, QTextCursor::KeepAnchor);
    // Merging sets the foreground alone and keeps the link target and the other formatting.
    cursor.mergeCharFormat(link_format);
  }
}

}  // namespace pellora::client
