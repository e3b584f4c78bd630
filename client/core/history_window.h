#pragma once
// The part of a chat's stored history that the backend accepts for one answer.
#include <QJsonArray>

namespace pellora::client {

// The backend's bounds on the "messages" of one answer request.
inline constexpr int MAX_HISTORY_MESSAGES = 200;
inline constexpr int MAX_HISTORY_MESSAGE_CHARS = 100000;

// The latest MAX_HISTORY_MESSAGES items of `history` ({role, content}, oldest first), in order,
// each content cut to its first MAX_HISTORY_MESSAGE_CHARS characters (code points). A long chat
// keeps working with its recent context; the store is not touched.
QJsonArray recent_history(const QJsonArray& history);

// `text` cut to at most `limit` code points, never inside a surrogate pair.
QString cut_to_code_points(const QString& text, qsizetype limit);

}  // namespace pellora::client
