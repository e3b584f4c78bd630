#pragma once
// The chat list's title filter without the store: the same chats, in the same order, as the
// store's chats(user, search) lists (SQLite LIKE '%search%': "%" and "_" are wildcards, ASCII
// letters match either case, every other character only itself), so the list can filter
// thousands of titles within one keystroke. Pure; any thread.
#include <QString>
#include <QStringView>
#include <vector>

namespace pellora::client {

class TitleSearch {
 public:
  // `search` as typed; it is trimmed, as the store trims it.
  explicit TitleSearch(const QString& search = {});

  // A title as matches() takes it: ASCII letters in lower case. Made once per title.
  static QString fold(QStringView title);

  bool matches_everything() const { return _pattern.isEmpty(); }
  // Whether the title (folded by fold()) is listed for this search.
  bool matches(const QString& folded_title) const;

 private:
  QString _pattern;  // folded
  bool _wildcards = false;
  std::vector<char32_t> _points;  // the folded pattern, by code point (wildcard searches only)
};

// The list's order: pinned chats first, then the most recently changed, then the newest made.
struct ChatOrderKey {
  bool pinned = false;
  QString updated_at;
  qint64 rowid = 0;
};
bool listed_before(const ChatOrderKey& a, const ChatOrderKey& b);

}  // namespace pellora::client
