#pragma once
#include <QString>
#include <QTextDocument>

namespace pellora::client::testing {

// A tooltip's text as the user reads it: Qt shows a tooltip that starts like a tag as rich text.
inline QString tooltip_as_read(const QString& tip) {
  QTextDocument document;
  if (Qt::mightBeRichText(tip)) {
    document.setHtml(tip);
  } else {
    document.setPlainText(tip);
  }
  return document.toPlainText();
}

}  // namespace pellora::client::testing
