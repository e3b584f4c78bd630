// The store's side of the background index build: whether one is due, how far it got, and the
// builder the store owns (message_index_builder.h does the work on its own connection).
#include <sqlite3.h>

#include <algorithm>

#include "client/core/database.h"
#include "client/core/message_index_builder.h"

namespace pellora::client {

void Database::_read_index_marks() {
  // Both marks, or none: the schema step writes them together and the last batch removes both.
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(
      _db,
      "SELECT (SELECT CAST(value AS INTEGER) FROM settings WHERE key = ?1), "
      "(SELECT CAST(value AS INTEGER) FROM settings WHERE key = ?2)",
      -1, &stmt, nullptr);
  if (rc != SQLITE_OK) _fail(rc, "prepare");
  sqlite3_bind_text(stmt, 1, MESSAGE_INDEX_DONE_KEY, -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, MESSAGE_INDEX_END_KEY, -1, SQLITE_STATIC);
  rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) {
    sqlite3_finalize(stmt);
    _fail(rc, "step");
  }
  const bool pending =
      sqlite3_column_type(stmt, 0) != SQLITE_NULL && sqlite3_column_type(stmt, 1) != SQLITE_NULL;
  const qint64 done = sqlite3_column_int64(stmt, 0);
  const qint64 end = sqlite3_column_int64(stmt, 1);
  sqlite3_finalize(stmt);
  _index_pending = pending;
  _index_percent =
      !pending ? 100 : end <= 0 ? 0 : int(std::clamp<qint64>(done * 100 / end, 0, 99));
}

bool Database::message_index_ready() const {
  if (!_index_pending) return true;
  return _index_builder && _index_builder->ready();
}

int Database::message_index_percent() const {
  if (!_index_pending) return 100;
  return _index_builder ? std::max(_index_builder->percent(), _index_percent) : _index_percent;
}

MessageIndexBuilder* Database::start_message_index() {
  if (!_index_pending) return nullptr;
  if (!_index_builder) {
    _index_builder = std::make_unique<MessageIndexBuilder>(_path);
    _index_builder->start();
  }
  return _index_builder.get();
}

}  // namespace pellora::client
