/*
 * Turns Qt JSON values into text and reads arrays and objects back. The writers append to one
 * QString passed by reference: append_value picks the form by type, and append_array and
 * append_object call it again for their elements, so nesting is handled by recursion. Keys and
 * string values both go through append_string and are escaped alike. The parsers answer an empty
 * container on failure, so a caller cannot tell bad input from an empty array or object.
 */
#include "client/core/json_text.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <charconv>
#include <cmath>

namespace pellora::client {

namespace {

void append_string(QString& out, const QString& text) {
  out += QLatin1Char('"');
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text.at(i);
    const char16_t u = c.unicode();
    switch (u) {
      case '"':
        out += QLatin1String("\\\"");
        continue;
      case '\\':
        out += QLatin1String("\\\\");
        continue;
      case '\n':
        out += QLatin1String("\\n");
        continue;
      case '\r':
        out += QLatin1String("\\r");
        continue;
      case '\t':
        out += QLatin1String("\\t");
        continue;
      case '\b':
        out += QLatin1String("\\b");
        continue;
      case '\f':
        out += QLatin1String("\\f");
        continue;
      default:
        break;
    }
    bool escape = u < 0x20;
    if (c.isHighSurrogate()) {
      if (i + 1 < n && text.at(i + 1).isLowSurrogate()) {
        out += c;
        // Taking the low half here, with ++i, keeps the next round from seeing it as a lone
        // surrogate and escaping it.
        out += text.at(++i);
        continue;
      }
      escape = true;  // a lone surrogate is not valid UTF-8
    } else if (c.isLowSurrogate()) {
      escape = true;
    }
    if (escape) {
      out += QStringLiteral("\\u%1").arg(static_cast<unsigned>(u), 4, 16, QLatin1Char('0'));
    } else {
      out += c;
    }
  }
  out += QLatin1Char('"');
}

void append_number(QString& out, double d) {
  if (!std::isfinite(d)) {
    out += QLatin1String("null");  // JSON has no NaN or infinity
    return;
  }
  // Whole numbers below 2^53 are written without fraction or exponent, so 3.0 gives 3 and -0.0
  // gives 0. The bound also keeps the cast to qint64 in range.
  if (d == std::floor(d) && std::fabs(d) < 9007199254740992.0) {
    out += QString::number(static_cast<qint64>(d));
    return;
  }
  char buf[64];
  // Gives the shortest text that reads back as the same double, whatever the locale: 0.1 stays
  // 0.1. No terminating null is written, so the length comes from result.ptr.
  const auto result = std::to_chars(buf, buf + sizeof buf, d);
  out += QString::fromLatin1(buf, result.ptr - buf);
}

// Declared ahead because arrays and objects call it while it calls them.
void append_value(QString& out, const QJsonValue& value);

void append_array(QString& out, const QJsonArray& array) {
  out += QLatin1Char('[');
  bool first = true;
  for (const QJsonValue& v : array) {
    if (!first) out += QLatin1String(", ");
    first = false;
    append_value(out, v);
  }
  out += QLatin1Char(']');
}

void append_object(QString& out, const QJsonObject& object) {
  out += QLatin1Char('{');
  bool first = true;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!first) out += QLatin1String(", ");
    first = false;
    append_string(out, it.key());
    out += QLatin1String(": ");
    append_value(out, it.value());
  }
  out += QLatin1Char('}');
}

void append_value(QString& out, const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::Null:
    // Undefined has no JSON form; writing null keeps the surrounding text valid.
    case QJsonValue::Undefined:
      out += QLatin1String("null");
      break;
    case QJsonValue::Bool:
      out += value.toBool() ? QLatin1String("true") : QLatin1String("false");
      break;
    case QJsonValue::Double:
      append_number(out, value.toDouble());
      break;
    case QJsonValue::String:
      append_string(out, value.toString());
      break;
    case QJsonValue::Array:
      append_array(out, value.toArray());
      break;
    case QJsonValue::Object:
      append_object(out, value.toObject());
      break;
  }
}

}  // namespace

QString json_text(const QJsonValue& value) {
  QString out;
  append_value(out, value);
  return out;
}

QString json_text(const QJsonArray& array) {
  QString out;
  append_array(out, array);
  return out;
}

QString json_text(const QJsonObject& object) {
  QString out;
  append_object(out, object);
  return out;
}

QString json_text(const QStringList& strings) {
  QString out;
  append_array(out, QJsonArray::fromStringList(strings));
  return out;
}

// Keys are escaped here, but values are inserted as they are, so they must already be JSON text:
// the pairs (a, 1) and (b, "x" with its quotes) give {"a": 1, "b": "x"}. A repeated key is written
// twice.
QString json_object_text(const QList<std::pair<QString, QString>>& members) {
  QString out = QStringLiteral("{");
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += QLatin1String(", ");
    first = false;
    append_string(out, key);
    out += QLatin1String(": ");
    out += value;
  }
  out += QLatin1Char('}');
  return out;
}

QJsonArray parse_json_array(const QString& text) {
  return parse_json_array(text.toUtf8());
}

QJsonArray parse_json_array(const QByteArray& utf8) {
  if (utf8.trimmed().isEmpty()) return {};
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(utf8, &error);
  // An object such as {"a": 1} parses without error, so the kind is checked as well.
  if (error.error != QJsonParseError::NoError || !doc.isArray()) return {};
  return doc.array();
}

QJsonObject parse_json_object(const QByteArray& utf8) {
  if (utf8.trimmed().isEmpty()) return {};
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(utf8, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return {};
  return doc.object();
}

}  // namespace pellora::client
