/*
 * Prepares the user's own texts for storing and for requests. The functions share one habit: they
 * trim first, so a text of blanks counts as unset, and lengths are measured by user_text_length()
 * on the result. A text over the bound is refused whole, leaving the caller to handle the empty
 * optional.
 */
#include "client/core/user_texts.h"

#include <QRegularExpression>

namespace pellora::client {

int user_text_length(const QString& text) {
  int count = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // A surrogate pair is two QChars but one character; a lone surrogate still counts as one.
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
    ++count;
  }
  return count;
}

std::optional<QString> bounded_user_text(const QString& text) {
  const QString trimmed = text.trimmed();
  if (user_text_length(trimmed) > MAX_USER_TEXT_LENGTH) return std::nullopt;
  return trimmed;
}

QString remembered_line(const QString& topic, const QString& answer) {
  static const QRegularExpression breaks(QStringLiteral("\\s*[\\r\\n]+\\s*"));
  QString one_line = answer.trimmed();
  one_line.replace(breaks, QStringLiteral(" "));
  QString name = topic.trimmed();
  // Topic "home_city" with answer "Oslo\n\n Norway" becomes "home city: Oslo Norway".
  name.replace(QChar('_'), QChar(' '));
  if (name.isEmpty()) return one_line;
  return name + QStringLiteral(": ") + one_line;
}

std::optional<QString> about_with_line(const QString& about, const QString& line) {
  const QString base = about.trimmed();
  const QString joined = base.isEmpty() ? line : base + QChar('\n') + line;
  // The line break counts too: 1990 characters plus a line of 10 make 2001 and are refused.
  if (user_text_length(joined) > MAX_USER_TEXT_LENGTH) return std::nullopt;
  return joined;
}

QString effective_answer_style(const QString& chat_style, const QString& account_style) {
  const QString own = chat_style.trimmed();
  return own.isEmpty() ? account_style.trimmed() : own;
}

void add_user_texts(QJsonObject& body, const QString& about_user, const QString& answer_style) {
  const QString about = about_user.trimmed();
  const QString style = answer_style.trimmed();
  if (!about.isEmpty()) body.insert(QStringLiteral("about_user"), about);
  if (!style.isEmpty()) body.insert(QStringLiteral("answer_style"), style);
}

}  // namespace pellora::client
