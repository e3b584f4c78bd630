/*
 * Turns a failure text that holds a 4xx status and a JSON list of errors into a short summary of
 * the first error, and sets that above the raw text. Any text of another shape gives an empty
 * summary, and the card then shows the failure text unchanged.
 */
#include "client/core/backend_refusal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

namespace pellora::client {

namespace {

// "body" → "messages" → 3 → "content" reads "messages[3].content".
QString field_name(const QJsonArray& loc) {
  QString name;
  for (const QJsonValue& part : loc) {
    if (part.isDouble()) {
      name += QStringLiteral("[%1]").arg(qint64(part.toDouble()));
      continue;
    }
    const QString key = part.toString();
    // "body" is dropped only while the name is still empty, so a later key of that name, as in
    // "messages[3].body", stays.
    if (name.isEmpty() && key == QLatin1StringView("body")) continue;
    if (!name.isEmpty()) name += QChar('.');
    name += key;
  }
  return name;
}

}  // namespace

QString refusal_summary(const QString& failure_text) {
  static const QRegularExpression prefix(QStringLiteral("^Backend error (4\\d\\d): "));
  const QRegularExpressionMatch match = prefix.match(failure_text);
  if (!match.hasMatch()) return {};
  // The pattern is anchored at the start, so its matched length is also where the detail begins:
  // 19 characters for "Backend error 422: ".
  const QJsonDocument detail =
      QJsonDocument::fromJson(failure_text.mid(match.capturedLength()).toUtf8());
  if (!detail.isArray() || detail.array().isEmpty()) return {};
  const QJsonArray errors = detail.array();
  const QJsonObject first = errors.first().toObject();
  QString message = first.value(QLatin1StringView("msg")).toString().trimmed();
  if (message.isEmpty()) return {};
  const QString field = field_name(first.value(QLatin1StringView("loc")).toArray());
  if (!field.isEmpty()) message = field + QStringLiteral(": ") + message;
  if (!message.endsWith(QChar('.'))) message += QChar('.');
  QString summary = QStringLiteral("The backend refused this request. ") + message;
  // Two errors read "(1 more problem below.)" and three "(2 more problems below.)"; "below" is the
  // raw text that error_card_text adds underneath.
  if (errors.size() > 1) {
    summary += QStringLiteral(" (%1 more problem%2 below.)")
                   .arg(errors.size() - 1)
                   .arg(errors.size() > 2 ? QStringLiteral("s") : QString());
  }
  return summary;
}

QString error_card_text(const QString& failure_text) {
  const QString summary = refusal_summary(failure_text);
  return summary.isEmpty() ? failure_text : summary + QStringLiteral("\n\n") + failure_text;
}

}  // namespace pellora::client
