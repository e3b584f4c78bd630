#pragma once
// JSON text for the store's JSON columns: ", " between elements, ": " after keys, non-ASCII
// written as is, control characters and lone surrogates as \u escapes.
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <utility>

namespace pellora::client {

QString json_text(const QJsonValue& value);
QString json_text(const QJsonArray& array);
QString json_text(const QJsonObject& object);
QString json_text(const QStringList& strings);

// QJsonObject keeps its members sorted by key; where a peer is promised an order, an object is
// written from (key, JSON text of the value) pairs in the order given.
QString json_object_text(const QList<std::pair<QString, QString>>& members);

// The array in text, or an empty array when text is empty, not JSON or not an array.
QJsonArray parse_json_array(const QString& text);
QJsonArray parse_json_array(const QByteArray& utf8);
// The object in utf8, or an empty object when it is empty, not JSON or not an object.
QJsonObject parse_json_object(const QByteArray& utf8);

}  // namespace pellora::client
