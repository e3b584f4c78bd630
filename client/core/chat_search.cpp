/*
 * Runs message searches for a text that keeps changing. Each set_text restarts a single-shot
 * pause, and only when that runs out does _start hand the text to the worker, so quick typing
 * leads to one search. Every change also raises _number, which travels with the search, and
 * _finished emits found only when both number and text are still current.
 */
#include "client/core/chat_search.h"

#include "client/core/message_search_worker.h"

namespace pellora::client {

ChatSearch::ChatSearch(const QString& db_path, qint64 user_id, QObject* parent) : QObject(parent) {
  _pause.setSingleShot(true);
  _pause.setInterval(PAUSE_MS);
  connect(&_pause, &QTimer::timeout, this, &ChatSearch::_start);
  _worker = std::make_unique<MessageSearchWorker>(
      db_path, user_id, this,
      [this](quint64 number, const QString& text, const std::vector<MessageMatch>& matches,
             bool) { _finished(number, text, matches); });
}

ChatSearch::~ChatSearch() = default;

bool ChatSearch::_searchable() const {
  // Counts code points, not UTF-16 units, so an emoji outside the basic plane counts as one
  // character.
  return _available && _text.trimmed().toUcs4().size() >= MIN_MESSAGE_SEARCH_LENGTH;
}

void ChatSearch::set_text(const QString& text) {
  _text = text;
  ++_number;  // whatever is running now is for an older text
  _pending = _searchable();
  if (_pending) {
    _pause.start();
  } else {
    _pause.stop();
  }
}

void ChatSearch::set_message_search_available(bool available) {
  if (available == _available) return;
  _available = available;
  // Going through set_text with the same text starts a search that has become possible, or cancels
  // a waiting one and makes a running one stale.
  set_text(_text);
}

void ChatSearch::_start() {
  if (!_searchable()) return;
  _worker->search(_number, _text);
}

void ChatSearch::_finished(quint64 number, const QString& text,
                           const std::vector<MessageMatch>& matches) {
  if (number != _number || text != _text) return;  // stale: the field has changed since
  _pending = false;
  emit found(text, matches);
}

}  // namespace pellora::client
