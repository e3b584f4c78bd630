/*
 * Reduces a chat history to its newest messages and shortens long contents, working on copies so
 * the caller's array stays unchanged.
 */
#include "client/core/history_window.h"

#include <QJsonObject>
#include <QString>
#include <algorithm>

namespace pellora::client {

QString cut_to_code_points(const QString& text, qsizetype limit) {
  // Each code point takes one or two UTF-16 units, so a text this short is within the limit.
  if (text.size() <= limit) return text;
  qsizetype units = 0;
  for (qsizetype points = 0; points < limit && units < text.size(); ++points) {
    const bool pair = text.at(units).isHighSurrogate() && units + 1 < text.size() &&
                      text.at(units + 1).isLowSurrogate();
    units += pair ? 2 : 1;
  }
  return text.left(units);
}

QJsonArray recent_history(const QJsonArray& history) {
  QJsonArray recent;
  // A history below the limit would give a negative start; clamping to 0 keeps all of it.
  const qsizetype first = std::max<qsizetype>(0, history.size() - MAX_HISTORY_MESSAGES);
  for (qsizetype i = first; i < history.size(); ++i) {
    QJsonObject item = history.at(i).toObject();
    const QString content = item.value(QLatin1StringView("content")).toString();
    // This compares UTF-16 units, so a content can enter here and still come back whole: with a
    // limit of 3, two surrogate pairs are 4 units but only 2 code points.
    if (content.size() > MAX_HISTORY_MESSAGE_CHARS) {
      item[QLatin1StringView("content")] = cut_to_code_points(content, MAX_HISTORY_MESSAGE_CHARS);
    }
    recent.append(item);
  }
  return recent;
}

}  // namespace pellora::client
