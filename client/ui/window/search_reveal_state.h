#pragma once
// Message search in the chat list: the chats the search box found only by their messages, with
// their first match, and the match still to be revealed after such a chat opens.
#include <QHash>
#include <QString>
#include <QStringList>
#include <utility>

#include "client/core/message_search.h"

namespace pellora::client {

class SearchRevealState {
 public:
  // Rebuilt with the list.
  QHash<QString, MessageMatch> search_matches;

  // Notes the match to reveal once `chat_id` has opened; false when the chat was not found by
  // its messages.
  bool begin(const QString& chat_id, const QStringList& terms) {
    const auto match = search_matches.constFind(chat_id);
    if (match == search_matches.constEnd()) return false;
    _message_id = match->message_id;
    _terms = terms;
    return true;
  }
  bool pending() const { return !_message_id.isEmpty(); }
  // Hands over the message to reveal and the terms to mark; nothing is pending afterwards.
  std::pair<QString, QStringList> take() {
    return {std::exchange(_message_id, QString()), std::exchange(_terms, QStringList())};
  }

 private:
  QString _message_id;
  QStringList _terms;
};

}  // namespace pellora::client
