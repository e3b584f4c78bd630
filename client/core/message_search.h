#pragma once
// Finding chats by the text of their messages: the search terms of a query, the FTS5 expression
// that finds candidate messages in the trigram index, and the one-line snippet shown under a
// chat's title. The store's search operation (Database::search_messages) lives beside these in
// message_search.cpp. Pure functions; any thread.
#include <QList>
#include <QString>
#include <QStringList>

namespace pellora::client {

// Messages are searched for queries of at least this many characters (code points); the trigram
// index cannot find anything shorter.
inline constexpr int MIN_MESSAGE_SEARCH_LENGTH = 3;

// A marked run of a snippet, in UTF-16 positions of the snippet text.
struct SearchMark {
  int start = 0;
  int length = 0;
  friend bool operator==(const SearchMark&, const SearchMark&) = default;
};

// The first matching message of one chat, with a one-line snippet around its first match.
struct MessageMatch {
  QString chat_id;
  QString message_id;
  qint64 sequence = 0;
  QString snippet;
  QList<SearchMark> marks;
};

// The query's words: split at white space and control characters, empty parts dropped.
QStringList search_terms(const QString& query);

// The FTS5 MATCH expression that finds every message holding all terms (and some that do not:
// the index keeps no positions, so callers check the text). Every trigram is a quoted string,
// so quotes, stars and operator words in the user's text are searched as text. Empty when no
// term has MIN_MESSAGE_SEARCH_LENGTH code points.
QString fts5_match_expression(const QStringList& terms);

// Whether text holds every term, ignoring case.
bool contains_all_terms(const QString& text, const QStringList& terms);

// A one-line extract of text around the first occurrence of any term (white-space runs shown as
// one blank, "…" where text was cut) and the marks of every term in it. Empty when no term occurs.
struct Snippet {
  QString text;
  QList<SearchMark> marks;
};
Snippet make_snippet(const QString& text, const QStringList& terms, int width = 90);

// The marks of every occurrence of any term in text, in order, overlapping ones merged.
QList<SearchMark> term_marks(const QString& text, const QStringList& terms);

}  // namespace pellora::client
