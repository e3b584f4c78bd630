#pragma once
// The search field's message search: waits for typing to pause, runs on the search worker and
// hands back only the results for the text the field holds now; older ones are dropped. While
// message search is not available (its index not ready yet) nothing is searched and the list
// shows title matches only. GUI thread.
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <vector>

#include "client/core/message_search.h"

namespace pellora::client {

class MessageSearchWorker;

class ChatSearch : public QObject {
  Q_OBJECT

 public:
  // The pause after the last key before the messages are searched.
  static constexpr int PAUSE_MS = 40;

  ChatSearch(const QString& db_path, qint64 user_id, QObject* parent = nullptr);
  ~ChatSearch() override;

  // The field's text changed: a search for it follows the pause (none for a text shorter than
  // MIN_MESSAGE_SEARCH_LENGTH); any earlier one's results will be dropped.
  void set_text(const QString& text);
  const QString& text() const { return _text; }

  // Off: no message search runs and none is pending; on again: the current text is searched.
  void set_message_search_available(bool available);
  bool message_search_available() const { return _available; }

  // A search for the current text is waiting or running.
  bool pending() const { return _pending; }

 signals:
  // The chats found by their messages for `text`, which is the current text.
  void found(const QString& text, const std::vector<MessageMatch>& matches);

 private:
  void _start();
  void _finished(quint64 number, const QString& text, const std::vector<MessageMatch>& matches);
  bool _searchable() const;

  QString _text;
  bool _available = true;
  bool _pending = false;
  quint64 _number = 0;  // of the newest search asked for
  QTimer _pause;
  std::unique_ptr<MessageSearchWorker> _worker;
};

}  // namespace pellora::client
