/*
 * Prepares user text for widgets that interpret it: "R&D" becomes "R&&D" on a button, and tag-like
 * tooltips are escaped.
 */
#include "client/ui/widgets/plain_text.h"

#include <QTextDocument>

namespace pellora::client {

QString plain_tooltip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

QString plain_button_text(const QString& text) {
  QString shown = text;
  shown.replace(QChar('&'), QStringLiteral("&&"));
  return shown;
}

}  // namespace pellora::client
