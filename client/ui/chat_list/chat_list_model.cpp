/*
 * Keeps two lists in step: every chat, sorted, and the rows now shown, which are picked from them.
 * Loading or changing the filter rebuilds the rows under a reset; message matches replace only the
 * part after the title matches. _title_rows marks the border between the two parts, and each part
 * is sorted by the same order key. A change to a single chat updates both lists and tells the view
 * exactly which row was touched, so a view need not start over.
 */
#include "client/ui/chat_list/chat_list_model.h"

#include <QHash>
#include <QSize>
#include <algorithm>

#include "client/ui/access/accessible_names.h"

namespace pellora::client {

namespace {

// The largest size_t, which no index into a vector can reach.
constexpr std::size_t NOT_FOUND = std::size_t(-1);

// The title is folded once here, so that filtering does not fold every title again at each change
// of the search.
ChatListModel::Chat chat_of(const ChatRow& row) {
  return {row.id, row.title, TitleSearch::fold(row.title), {row.pinned, row.updated_at, row.rowid}};
}

}  // namespace

ChatListModel::ChatListModel(QObject* parent) : QAbstractListModel(parent) {}

// Applies the current filter to the new chats. Rows found by messages are dropped, so their
// matches have to be set again afterwards.
void ChatListModel::load(const std::vector<ChatRow>& chats) {
  beginResetModel();
  _chats.clear();
  _chats.reserve(chats.size());
  for (const ChatRow& row : chats) _chats.push_back(chat_of(row));
  // The store's order already; sorted again so the model never depends on it.
  std::stable_sort(_chats.begin(), _chats.end(),
                   [](const Chat& a, const Chat& b) { return listed_before(a.order, b.order); });
  _rows.clear();
  for (const Chat& chat : _chats) {
    if (_listed_by_title(chat)) _rows.push_back({chat.id, chat.title, {}, {}, chat.order});
  }
  _title_rows = _rows.size();
  endResetModel();
}

void ChatListModel::set_title_filter(const QString& search) {
  beginResetModel();
  _search = TitleSearch(search);
  _rows.clear();
  for (const Chat& chat : _chats) {
    if (_listed_by_title(chat)) _rows.push_back({chat.id, chat.title, {}, {}, chat.order});
  }
  _title_rows = _rows.size();
  endResetModel();
}

void ChatListModel::set_message_matches(const std::vector<MessageMatch>& matches) {
  // Nothing to add and nothing to take away: the view is spared a reset.
  if (matches.empty() && _rows.size() == _title_rows) return;
  QHash<QString, std::size_t> chat_index;
  chat_index.reserve(qsizetype(_chats.size()));
  for (std::size_t i = 0; i < _chats.size(); ++i) chat_index.insert(_chats[i].id, i);
  std::vector<Row> found;
  for (const MessageMatch& match : matches) {
    const auto at = chat_index.constFind(match.chat_id);
    // A match for a chat the model does not hold is skipped, as it has no title or order to show.
    if (at == chat_index.constEnd()) continue;
    const Chat& listed = _chats[*at];
    if (_listed_by_title(listed)) continue;  // title matches keep their place
    found.push_back({match.chat_id, listed.title, match.snippet, match.marks, listed.order});
  }
  // In the list's order, as a change to one of them keeps them.
  std::stable_sort(found.begin(), found.end(),
                   [](const Row& a, const Row& b) { return listed_before(a.order, b.order); });
  beginResetModel();
  // Cuts off the earlier message matches and leaves the title matches as they are.
  _rows.resize(_title_rows);
  for (Row& row : found) _rows.push_back(std::move(row));
  endResetModel();
}

void ChatListModel::put_chat(const ChatRow& row) {
  const Chat chat = chat_of(row);
  // Its place among all chats.
  if (const std::size_t old = _chat_at(chat.id); old != NOT_FOUND) _chats.erase(_chats.begin() + old);
  // The binary search needs _chats sorted and without the chat's old entry, which could stand in
  // the wrong place for its new key.
  const auto place = std::lower_bound(
      _chats.begin(), _chats.end(), chat,
      [](const Chat& a, const Chat& b) { return listed_before(a.order, b.order); });
  _chats.insert(place, chat);

  // Its shown row, placed among the others as if it had left first.
  const int old_row = row_of(chat.id);
  const bool was_by_message = old_row >= 0 && std::size_t(old_row) >= _title_rows;
  // Starts from the old row so that a chat found by its messages keeps its snippet and marks
  // through an update.
  Row shown = old_row >= 0 ? _rows[std::size_t(old_row)] : Row{chat.id, {}, {}, {}, {}};
  shown.title = chat.title;
  shown.order = chat.order;
  const std::size_t title_rows_left = _title_rows - (old_row >= 0 && !was_by_message ? 1 : 0);
  std::size_t title_rows = title_rows_left;
  int new_row = -1;
  // A title that now matches moves the chat into the first part and clears its snippet. A row that
  // was there by title and no longer matches gets no new place and is removed below.
  if (_listed_by_title(chat)) {
    shown.snippet.clear();
    shown.marks.clear();
    new_row = _rows_before(chat, 0, _title_rows, old_row);
    ++title_rows;
  } else if (was_by_message) {
    // With three title rows and the chat at row 5 of the message rows 3 to 5, a key that now sorts
    // first among them gives 3 + 0 = 3.
    new_row = int(title_rows_left) + _rows_before(chat, _title_rows, _rows.size(), old_row);
  }

  // A chat the filter hides is changed in _chats only, and the view hears nothing.
  if (old_row < 0 && new_row < 0) return;
  if (old_row >= 0 && new_row < 0) {
    beginRemoveRows({}, old_row, old_row);
    _rows.erase(_rows.begin() + old_row);
    _title_rows = title_rows;
    endRemoveRows();
  } else if (old_row < 0) {
    beginInsertRows({}, new_row, new_row);
    _rows.insert(_rows.begin() + new_row, shown);
    _title_rows = title_rows;
    endInsertRows();
  } else if (old_row == new_row) {
    _rows[std::size_t(old_row)] = shown;
    _title_rows = title_rows;
    emit dataChanged(index(old_row), index(old_row));
  } else {
    // Qt's destination is the row before which it lands, counted before the move.
    const int destination = new_row > old_row ? new_row + 1 : new_row;
    // Moving row 1 to row 3 passes 4 as the destination; moving row 3 to row 1 passes 1. The
    // insert below uses new_row itself, since the old row has been erased by then.
    beginMoveRows({}, old_row, old_row, {}, destination);
    _rows.erase(_rows.begin() + old_row);
    _rows.insert(_rows.begin() + new_row, shown);
    _title_rows = title_rows;
    endMoveRows();
    // A move alone does not tell the view that the title or pin may have changed too.
    emit dataChanged(index(new_row), index(new_row));
  }
}

void ChatListModel::remove_chat(const QString& chat_id) {
  if (const std::size_t at = _chat_at(chat_id); at != NOT_FOUND) _chats.erase(_chats.begin() + at);
  const int old_row = row_of(chat_id);
  if (old_row < 0) return;
  beginRemoveRows({}, old_row, old_row);
  _rows.erase(_rows.begin() + old_row);
  // The border moves up only when the removed row was a title match.
  if (std::size_t(old_row) < _title_rows) --_title_rows;
  endRemoveRows();
}

int ChatListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(_rows.size());
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(_rows.size())) return {};
  const Row& shown = _rows[std::size_t(index.row())];
  switch (role) {
    case ChatIdRole:
      return shown.chat_id;
    case Qt::SizeHintRole:
      // Only the height matters, hence the width of 0; it depends on whether the row has a
      // snippet.
      return QSize(0, shown.snippet.isEmpty() ? ROW_HEIGHT : SNIPPET_ROW_HEIGHT);
    case SnippetRole:
      return shown.snippet;
    default:
      break;
  }
  switch (role) {
    case Qt::DisplayRole:
    case TitleRole:
      return shown.title;
    case PinnedRole:
      return shown.order.pinned;
    case Qt::AccessibleTextRole:
      return chat_row_accessible_name(shown.title, shown.order.pinned);
    default:
      return {};
  }
}

int ChatListModel::row_of(const QString& chat_id) const {
  for (std::size_t i = 0; i < _rows.size(); ++i) {
    if (_rows[i].chat_id == chat_id) return int(i);
  }
  return -1;
}

// The pointer leads into _chats, so it holds only until the chats are next loaded, put or removed.
const ChatListModel::Chat* ChatListModel::chat(const QString& chat_id) const {
  const std::size_t at = _chat_at(chat_id);
  return at == NOT_FOUND ? nullptr : &_chats[at];
}

bool ChatListModel::_listed_by_title(const Chat& chat) const {
  return _search.matches(chat.folded_title);
}

// Stops at the first row that does not come before the chat, which is right only because [from,
// to) lies within one sorted part. The skipped row is passed over before that test, as its old key
// could end the count too early.
int ChatListModel::_rows_before(const Chat& chat, std::size_t from, std::size_t to,
                                int skip) const {
  int before = 0;
  for (std::size_t at = from; at < to; ++at) {
    if (int(at) == skip) continue;
    if (!listed_before(_rows[at].order, chat.order)) break;
    ++before;
  }
  return before;
}

std::size_t ChatListModel::_chat_at(const QString& chat_id) const {
  for (std::size_t i = 0; i < _chats.size(); ++i) {
    if (_chats[i].id == chat_id) return i;
  }
  return NOT_FOUND;
}

}  // namespace pellora::client
