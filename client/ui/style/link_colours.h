#pragma once
// Links inside a rendered answer take the theme's accent: the rich-text engine would draw
// them in the default blue, unreadable on the dark background.
#include <QColor>

class QTextDocument;

namespace pellora::client {

// Gives every link of document (Markdown links, bare addresses and e-mail addresses) colour.
void colour_links(QTextDocument* document, const QColor& colour);

}  // namespace pellora::client
