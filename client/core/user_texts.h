#pragma once
// What the user tells Pellora once: "About you" and "How answers should be", kept per account in
// the settings ("user:{id}:about_you", "user:{id}:answer_style"), a chat's own answer
// instructions on the chat. Added to a request only when set, so without them every request is
// what it always was. Pure functions; any thread.
#include <QJsonObject>
#include <QString>
#include <optional>

namespace pellora::client {

// Bound of each text, in characters (code points), as the backend counts them.
inline constexpr int MAX_USER_TEXT_LENGTH = 2000;

inline constexpr const char* ABOUT_YOU_KEY = "about_you";
inline constexpr const char* ANSWER_STYLE_KEY = "answer_style";

// The number of characters (code points) of text.
int user_text_length(const QString& text);

// The text trimmed, or absent when it is longer than MAX_USER_TEXT_LENGTH (never cut).
std::optional<QString> bounded_user_text(const QString& text);

// The line "topic: answer" that Remember adds (the topic's underscores shown as blanks; the
// answer on one line; just the answer without a topic).
QString remembered_line(const QString& topic, const QString& answer);

// `about` with `line` on a line of its own at the end, or absent when that would pass the bound.
std::optional<QString> about_with_line(const QString& about, const QString& line);

// The answer instructions that hold for a chat: its own when set, otherwise the account's.
QString effective_answer_style(const QString& chat_style, const QString& account_style);

// Sets "about_user" and "answer_style" on body, each only when non-empty after trimming.
void add_user_texts(QJsonObject& body, const QString& about_user, const QString& answer_style);

}  // namespace pellora::client
