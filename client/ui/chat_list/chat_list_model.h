#pragma once
// The sidebar's chats as a list model: every chat of the account is held once, in the list's
// order; the shown rows are the chats whose title matches the search, then the chats found only
// by their messages (each with its snippet), both in the list's order. A change to one chat
// inserts, moves, updates or removes its one row. GUI thread.
#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <optional>
#include <vector>

#include "client/core/database.h"
#include "client/core/message_search.h"
#include "client/core/title_search.h"

namespace pellora::client {

class ChatListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    ChatIdRole = Qt::UserRole,  // QString
    TitleRole,                  // QString, whole
    PinnedRole,                 // bool
    SnippetRole,                // QString; empty for a title match
  };
  // The rows' heights, as the view lays them out (a row with a snippet is taller).
  static constexpr int ROW_HEIGHT = 50;
  static constexpr int SNIPPET_ROW_HEIGHT = 64;

  struct Chat {
    QString id;
    QString title;
    QString folded_title;  // for the title filter
    ChatOrderKey order;
  };
  struct Row {
    QString chat_id;
    QString title;
    QString snippet;  // empty for a title match
    QList<SearchMark> marks;
    ChatOrderKey order;  // the chat's, kept with the row
  };

  explicit ChatListModel(QObject* parent = nullptr);

  // Every chat of the account, as the store lists them.
  void load(const std::vector<ChatRow>& chats);
  // The search field's text: the title matches are listed at once and the message matches
  // (which belong to the text before) are dropped.
  void set_title_filter(const QString& search);
  // The chats found by their messages for the current text; those listed by title keep their
  // place and show no snippet. One reset of the rows (thousands may come and go at once).
  void set_message_matches(const std::vector<MessageMatch>& matches);
  // One chat as the store has it now: its row is inserted, moved to its place or updated.
  void put_chat(const ChatRow& chat);
  // The chat is gone: its row goes.
  void remove_chat(const QString& chat_id);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  int row_of(const QString& chat_id) const;
  const Row& row(int index) const { return _rows[std::size_t(index)]; }
  const Chat* chat(const QString& chat_id) const;
  // Rows found by their messages are listed (taller than the others).
  bool has_snippets() const { return _rows.size() > _title_rows; }

 private:
  bool _listed_by_title(const Chat& chat) const;
  // How many of the shown rows [from, to) (in the list's order), other than `skip`, come before
  // a row of `chat`.
  int _rows_before(const Chat& chat, std::size_t from, std::size_t to, int skip) const;
  std::size_t _chat_at(const QString& chat_id) const;  // its index in _chats, or npos

  std::vector<Chat> _chats;  // every chat, in the list's order
  std::vector<Row> _rows;    // the shown rows: title matches, then message matches
  std::size_t _title_rows = 0;
  TitleSearch _search;
};

}  // namespace pellora::client
