/*
 * Filters and orders chat titles in memory. The constructor folds the search once and picks one of
 * two paths for matches(): a plain substring test, or wildcard_match() over code points when the
 * search holds "%" or "_". Titles must have gone through fold() as well, since both paths compare
 * exactly.
 */
#include "client/core/title_search.h"

#include <QList>

namespace pellora::client {

namespace {

std::vector<char32_t> code_points(QStringView text) {
  std::vector<char32_t> out;
  out.reserve(std::size_t(text.size()));
  for (const char32_t point : text.toUcs4()) out.push_back(point);
  return out;
}

// LIKE's matching of "%" (any run) and "_" (one character) over code points, with one
// backtracking point: the last "%" seen.
bool wildcard_match(const std::vector<char32_t>& text, const std::vector<char32_t>& pattern) {
  std::size_t t = 0;
  std::size_t p = 0;
  std::size_t star = std::size_t(-1);
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == U'%') {
      // Let "%" take nothing at first, and remember where to resume if that fails.
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == U'_' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::size_t(-1)) {
      // Mismatch after a "%": let it swallow one more character and retry the rest. For "%a_c%" on
      // "xabc", the "%" takes "x", then "a", "_" and "c" match "abc".
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'%') ++p;
  return p == pattern.size();
}

}  // namespace

TitleSearch::TitleSearch(const QString& search) : _pattern(fold(search.trimmed())) {
  _wildcards = _pattern.contains(QLatin1Char('%')) || _pattern.contains(QLatin1Char('_'));
  if (_wildcards) {
    // The outer "%" signs make the whole-title matcher find the search anywhere in the title.
    _points = code_points(QStringLiteral("%") + _pattern + QStringLiteral("%"));
  }
}

QString TitleSearch::fold(QStringView title) {
  QString out = title.toString();
  for (QChar& c : out) {
    if (c.unicode() >= u'A' && c.unicode() <= u'Z') c = QChar(char16_t(c.unicode() + 32));
  }
  return out;
}

bool TitleSearch::matches(const QString& folded_title) const {
  if (_pattern.isEmpty()) return true;
  if (!_wildcards) return folded_title.contains(_pattern, Qt::CaseSensitive);
  return wildcard_match(code_points(folded_title), _points);
}

bool listed_before(const ChatOrderKey& a, const ChatOrderKey& b) {
  if (a.pinned != b.pinned) return a.pinned;
  // Compared as text, so the times must be written in a form that sorts by date.
  if (const int by_time = QString::compare(a.updated_at, b.updated_at); by_time != 0) {
    return by_time > 0;
  }
  return a.rowid > b.rowid;
}

}  // namespace pellora::client
