#include "client/core/message_search.h"

#include <QSet>
#include <algorithm>

namespace pellora::client {

namespace {

// Trigrams taken from one term at most; the text check after the index makes the rest exact, and
// a 300-character query stays a small index lookup.
// (Measured on 100,000 messages: four spread trigrams a word find about as few candidates as
// eight, in half the time.)
constexpr int MAX_TRIGRAMS_PER_TERM = 4;
constexpr int MAX_TRIGRAMS = 16;

bool separates_terms(char32_t c) {
  return QChar::isSpace(c) || c < 0x20 || c == 0x7f;
}

QString quoted(const QString& text) {
  QString out = text;
  out.replace(QChar('"'), QStringLiteral("\"\""));
  return QChar('"') + out + QChar('"');
}

}  // namespace

QStringList search_terms(const QString& query) {
  QStringList terms;
  QString current;
  for (const char32_t c : query.toUcs4()) {
    if (separates_terms(c)) {
      if (!current.isEmpty()) terms.append(std::exchange(current, QString()));
    } else {
      current += QString::fromUcs4(&c, 1);
    }
  }
  if (!current.isEmpty()) terms.append(current);
  return terms;
}

QString fts5_match_expression(const QStringList& terms) {
  QStringList parts;
  QSet<QString> seen;
  for (const QString& term : terms) {
    const QList<uint> points = term.toUcs4();
    const int count = int(points.size()) - 2;
    if (count < 1) continue;
    // Evenly spread trigrams (always the first and the last) narrow the candidates as well as
    // all of them would.
    const int take = std::min(count, MAX_TRIGRAMS_PER_TERM);
    for (int k = 0; k < take && parts.size() < MAX_TRIGRAMS; ++k) {
      const int at = take == 1 ? 0 : int(qint64(k) * (count - 1) / (take - 1));
      const QString trigram =
          QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData() + at), 3);
      const QString folded = trigram.toCaseFolded();
      if (seen.contains(folded)) continue;
      seen.insert(folded);
      parts.append(quoted(trigram));
    }
  }
  return parts.join(QStringLiteral(" AND "));
}

bool contains_all_terms(const QString& text, const QStringList& terms) {
  return std::all_of(terms.begin(), terms.end(),
                     [&](const QString& term) { return text.contains(term, Qt::CaseInsensitive); });
}

QList<SearchMark> term_marks(const QString& text, const QStringList& terms) {
  QList<SearchMark> marks;
  for (const QString& term : terms) {
    if (term.isEmpty()) continue;
    for (qsizetype at = text.indexOf(term, 0, Qt::CaseInsensitive); at >= 0;
         at = text.indexOf(term, at + term.size(), Qt::CaseInsensitive)) {
      marks.append({int(at), int(term.size())});
    }
  }
  std::sort(marks.begin(), marks.end(),
            [](const SearchMark& a, const SearchMark& b) { return a.start < b.start; });
  QList<SearchMark> merged;
  for (const SearchMark& mark : marks) {
    if (!merged.isEmpty() && mark.start <= merged.last().start + merged.last().length) {
      SearchMark& last = merged.last();
      last.length = std::max(last.start + last.length, mark.start + mark.length) - last.start;
    } else {
      merged.append(mark);
    }
  }
  return merged;
}

Snippet make_snippet(const QString& text, const QStringList& terms, int width) {
  qsizetype first = -1;
  for (const QString& term : terms) {
    if (term.isEmpty()) continue;
    const qsizetype at = text.indexOf(term, 0, Qt::CaseInsensitive);
    if (at >= 0 && (first < 0 || at < first)) first = at;
  }
  if (first < 0) return {};
  // A little context before the match, starting at a word where one is near.
  // The sidebar shows about thirty characters: the match comes early, after a word or two.
  const qsizetype lead = std::max<qsizetype>(6, width / 7);
  qsizetype start = std::max<qsizetype>(0, first - lead);
  if (start > 0) {
    const qsizetype blank = text.indexOf(QChar(' '), start);
    if (blank >= 0 && blank < first) start = blank + 1;
  }
  qsizetype end = std::min(text.size(), start + width);
  // Never cut a character in two.
  if (start > 0 && text.at(start).isLowSurrogate()) ++start;
  if (end < text.size() && end > 0 && text.at(end - 1).isHighSurrogate()) --end;
  QString line;
  if (start > 0) line += QChar(0x2026);
  bool blank = false;
  for (qsizetype i = start; i < end; ++i) {
    const QChar c = text.at(i);
    if (c.isSpace() || c.category() == QChar::Other_Control) {
      blank = true;
      continue;
    }
    if (blank && !line.isEmpty() && line != QString(QChar(0x2026))) line += QChar(' ');
    blank = false;
    line += c;
  }
  if (end < text.size()) line += QChar(0x2026);
  return {line, term_marks(line, terms)};
}

}  // namespace pellora::client
