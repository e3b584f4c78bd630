/*
 * Builds the strings shown for amounts and chat titles; auto_chat_title cuts through
 * left_code_points, so its limits count code points and not UTF-16 units.
 */
#include "client/core/display_text.h"

#include <QList>
#include <cmath>

namespace pellora::client {

QString format_credits(double credits) {
  if (!std::isfinite(credits) || credits < 0) credits = 0;
  // QString::number always writes the C locale's digits and "." whatever the system locale.
  const QString fixed = QString::number(credits, 'f', 2);
  const qsizetype point = fixed.indexOf(u'.');
  const QString whole = fixed.left(point);
  QString grouped;
  grouped.reserve(whole.size() + whole.size() / 3);
  for (qsizetype i = 0; i < whole.size(); ++i) {
    // A comma goes in when the digits still to come divide by three: 1234567 gets one at i = 1 and
    // i = 4, while i > 0 keeps 123 from starting with one.
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += u',';
    grouped += whole[i];
  }
  return grouped + fixed.mid(point);
}

QString left_code_points(const QString& text, int count) {
  qsizetype end = 0;
  for (int taken = 0; taken < count && end < text.size(); ++taken) {
    const bool pair =
        text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate();
    end += pair ? 2 : 1;
  }
  return text.left(end);
}

QString auto_chat_title(const QString& text) {
  const QString collapsed = text.simplified();
  const auto code_points = collapsed.toUcs4().size();
  // A title of 48 stays whole; one of 49 shrinks to 46 at most, ellipsis included.
  if (code_points <= 48) return collapsed;
  QString cut = left_code_points(collapsed, 45);
  while (!cut.isEmpty() && cut.back().isSpace()) cut.chop(1);
  return cut + QChar(0x2026);
}

}  // namespace pellora::client
