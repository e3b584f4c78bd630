// The store's side of message search: the trigram index kept by triggers, its rebuild, and
// Database::search_messages. The pure parts (terms, match expression, snippets) are in
// message_search.cpp.
#include <sqlite3.h>

#include <QHash>
#include <algorithm>

#include "client/core/database.h"
#include "client/core/json_text.h"
#include "client/core/message_index_builder.h"
#include "client/core/message_search.h"

namespace pellora::client {

namespace {

// Up to this many candidate messages are looked up one by one.
constexpr std::size_t MAX_SINGLE_LOOKUPS = 2000;

}  // namespace

namespace {

// The text a message is found by: its shown text and every other variant, one per line. The
// triggers and the index rebuild use this same expression, so the index always removes exactly
// what it once added.
QString body_expression(const char* row) {
  return QStringLiteral(
             "%1.content || CASE WHEN json_valid(%1.variants_json) AND "
             "json_type(%1.variants_json) = 'array' THEN coalesce((SELECT char(10) || "
             "group_concat(CAST(j.value AS TEXT), char(10)) FROM json_each(%1.variants_json) AS j "
             "WHERE CAST(j.value AS TEXT) IS NOT %1.content), '') ELSE '' END")
      .arg(QLatin1String(row));
}

// Statements on the store's connection for this file; failures go through Database::_fail.
class Query {
 public:
  Query(sqlite3* db, const QString& sql) : _db(db) {
    const QByteArray text = sql.toUtf8();
    _rc = sqlite3_prepare_v2(db, text.constData(), int(text.size()), &_stmt, nullptr);
  }
  ~Query() { sqlite3_finalize(_stmt); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  int prepared() const { return _rc; }
  void bind(int index, const QString& value) {
    const QByteArray utf8 = value.toUtf8();
    sqlite3_bind_text(_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
  }
  void bind(int index, qint64 value) { sqlite3_bind_int64(_stmt, index, value); }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(_stmt); }
  void reset() {
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
  }
  QString text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
    return data ? QString::fromUtf8(data, sqlite3_column_bytes(_stmt, column)) : QString();
  }
  QByteArray bytes(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
    return data ? QByteArray(data, sqlite3_column_bytes(_stmt, column)) : QByteArray();
  }
  qint64 integer(int column) const { return sqlite3_column_int64(_stmt, column); }

 private:
  sqlite3* _db;
  sqlite3_stmt* _stmt = nullptr;
  int _rc = SQLITE_OK;
};

// Rows the background build has still to add (rowid in the settings' (done, end]) are left to
// it by the triggers: the builder reads their text as it is when it gets there, and a row the
// index never held is never deleted from it (which would corrupt FTS5's counts).
QString waiting_for_build(const char* row) {
  return QStringLiteral(
             "(%1.rowid > coalesce((SELECT CAST(value AS INTEGER) FROM settings WHERE key = '%2'), "
             "0) AND %1.rowid <= coalesce((SELECT CAST(value AS INTEGER) FROM settings WHERE key "
             "= '%3'), 0))")
      .arg(QLatin1String(row), QLatin1String(MESSAGE_INDEX_DONE_KEY),
           QLatin1String(MESSAGE_INDEX_END_KEY));
}

}  // namespace

void Database::_ensure_message_index() {
  // The index keeps no positions (detail=none) and no sizes: a full trigram index is about three
  // times the text; this one is about a third of it, and the text check makes matches exact.
  bool existed = false;
  {
    Query q(_db, QStringLiteral("SELECT 1 FROM sqlite_master WHERE name = 'messages_fts'"));
    if (q.prepared() != SQLITE_OK) _fail(q.prepared(), "prepare");
    const int rc = q.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) _fail(rc, "step");
    existed = rc == SQLITE_ROW;
  }
  const QString sql[] = {
      QStringLiteral("CREATE VIEW IF NOT EXISTS messages_search_source(rid, body) AS "
                     "SELECT m.rowid, %1 FROM messages AS m")
          .arg(body_expression("m")),
      QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(body, "
                     "content='messages_search_source', content_rowid='rid', tokenize='trigram', "
                     "detail=none, columnsize=0)"),
      QStringLiteral("CREATE TRIGGER IF NOT EXISTS messages_fts_insert AFTER INSERT ON messages "
                     "WHEN NOT %2 "
                     "BEGIN INSERT INTO messages_fts(rowid, body) VALUES(new.rowid, %1); END")
          .arg(body_expression("new"), waiting_for_build("new")),
      QStringLiteral("CREATE TRIGGER IF NOT EXISTS messages_fts_delete AFTER DELETE ON messages "
                     "WHEN NOT %2 "
                     "BEGIN INSERT INTO messages_fts(messages_fts, rowid, body) "
                     "VALUES('delete', old.rowid, %1); END")
          .arg(body_expression("old"), waiting_for_build("old")),
      QStringLiteral("CREATE TRIGGER IF NOT EXISTS messages_fts_update AFTER UPDATE OF content, "
                     "variants_json ON messages WHEN NOT %3 BEGIN "
                     "INSERT INTO messages_fts(messages_fts, rowid, body) "
                     "VALUES('delete', old.rowid, %1); "
                     "INSERT INTO messages_fts(rowid, body) VALUES(new.rowid, %2); END")
          .arg(body_expression("old"), body_expression("new"), waiting_for_build("old")),
  };
  for (const QString& statement : sql) _exec(statement.toUtf8().constData());
  if (!existed) {
    // A file from before the index. A small one gets every stored message now, in the caller's
    // transaction (FTS5's own 'rebuild' cannot read a source that uses json_each, so the rows
    // are copied); a large one would keep the window from opening for seconds, so its rows are
    // marked for the background build (message_index_builder.h).
    qint64 count = 0;
    qint64 last = 0;
    {
      Query q(_db, QStringLiteral("SELECT count(*), coalesce(max(rowid), 0) FROM messages"));
      if (q.prepared() != SQLITE_OK) _fail(q.prepared(), "prepare");
      const int rc = q.step();
      if (rc != SQLITE_ROW) _fail(rc, "step");
      count = q.integer(0);
      last = q.integer(1);
    }
    if (count <= INLINE_INDEX_MESSAGES) {
      _exec("INSERT INTO messages_fts(rowid, body) SELECT rid, body FROM messages_search_source");
    } else {
      Query mark(_db, QStringLiteral("INSERT INTO settings(key, value) VALUES(?1, ?2) "
                                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
      if (mark.prepared() != SQLITE_OK) _fail(mark.prepared(), "prepare");
      const std::pair<const char*, qint64> marks[] = {{MESSAGE_INDEX_DONE_KEY, 0},
                                                      {MESSAGE_INDEX_END_KEY, last}};
      for (const auto& [key, value] : marks) {
        mark.reset();
        mark.bind(1, QString::fromLatin1(key));
        mark.bind(2, QString::number(value));
        const int rc = mark.step();
        if (rc != SQLITE_DONE) _fail(rc, "step");
      }
    }
  }
  _read_index_marks();
}

void Database::interrupt() {
  // SQLite allows this from any thread while the connection is open; no lock, or it would wait
  // for the very statement it is meant to stop.
  if (_db) sqlite3_interrupt(_db);
}

std::vector<MessageMatch> Database::search_messages(qint64 user_id, const QString& query) {
  const QStringList terms = search_terms(query);
  if (query.trimmed().toUcs4().size() < MIN_MESSAGE_SEARCH_LENGTH) return {};
  const QString expression = fts5_match_expression(terms);
  if (expression.isEmpty()) return {};

  std::lock_guard guard(_lock);
  // The account's chats in the list's order.
  Query listed(_db, QStringLiteral("SELECT id FROM chats WHERE user_id = ?1 "
                                   "ORDER BY pinned DESC, updated_at DESC, rowid DESC"));
  if (listed.prepared() != SQLITE_OK) _fail(listed.prepared(), "prepare");
  listed.bind(1, user_id);
  QHash<QString, int> place;
  QStringList order;
  int rc = SQLITE_OK;
  while ((rc = listed.step()) == SQLITE_ROW) {
    place.insert(listed.text(0), int(order.size()));
    order.append(listed.text(0));
  }
  if (rc != SQLITE_DONE) _fail(rc, "step");

  // Candidates from the index, gathered per chat. A few are looked up one by one; many (a query
  // of common words) are found by one pass over the small (chat, sequence) index instead, as
  // looking up tens of thousands of rows of a large file one by one reads most of it.
  Query found(_db, QStringLiteral("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1"));
  if (found.prepared() != SQLITE_OK) _fail(found.prepared(), "prepare");
  found.bind(1, expression);
  std::vector<qint64> rowids;
  while ((rc = found.step()) == SQLITE_ROW) rowids.push_back(found.integer(0));
  if (rc != SQLITE_DONE) _fail(rc, "step");
  if (rowids.empty()) return {};
  std::sort(rowids.begin(), rowids.end());

  std::vector<std::vector<std::pair<qint64, qint64>>> per_chat(order.size());  // sequence, rowid
  if (rowids.size() <= MAX_SINGLE_LOOKUPS) {
    Query row(_db, QStringLiteral("SELECT chat_id, sequence FROM messages WHERE rowid = ?1"));
    if (row.prepared() != SQLITE_OK) _fail(row.prepared(), "prepare");
    for (const qint64 rowid : rowids) {
      row.reset();
      row.bind(1, rowid);
      rc = row.step();
      if (rc == SQLITE_DONE) continue;
      if (rc != SQLITE_ROW) _fail(rc, "step");
      const auto chat = place.constFind(row.text(0));
      if (chat != place.constEnd()) per_chat[*chat].emplace_back(row.integer(1), rowid);
    }
  } else {
    Query all(_db, QStringLiteral("SELECT rowid, chat_id, sequence FROM messages "
                                  "INDEXED BY idx_messages_chat_seq"));
    if (all.prepared() != SQLITE_OK) _fail(all.prepared(), "prepare");
    QByteArray chat_key;
    int chat = -1;
    while ((rc = all.step()) == SQLITE_ROW) {
      const qint64 rowid = all.integer(0);
      if (!std::binary_search(rowids.begin(), rowids.end(), rowid)) continue;
      const QByteArray key = all.bytes(1);
      if (key != chat_key) {
        chat_key = key;
        const auto listed_at = place.constFind(QString::fromUtf8(key));
        chat = listed_at == place.constEnd() ? -1 : *listed_at;
      }
      if (chat >= 0) per_chat[chat].emplace_back(all.integer(2), rowid);
    }
    if (rc != SQLITE_DONE) _fail(rc, "step");
  }

  // The first candidate of each chat whose text really holds every term is that chat's match.
  Query text(_db,
             QStringLiteral("SELECT id, content, variants_json FROM messages WHERE rowid = ?1"));
  if (text.prepared() != SQLITE_OK) _fail(text.prepared(), "prepare");
  std::vector<MessageMatch> matches;
  for (qsizetype chat = 0; chat < order.size(); ++chat) {
    auto& list = per_chat[chat];
    std::sort(list.begin(), list.end());
    for (const auto& [sequence, rowid] : list) {
      text.reset();
      text.bind(1, rowid);
      const int text_rc = text.step();
      if (text_rc != SQLITE_ROW) {
        if (text_rc != SQLITE_DONE) _fail(text_rc, "step");
        continue;
      }
      const QString content = text.text(1);
      QString body = content;
      for (const QJsonValue& v : parse_json_array(text.bytes(2))) {
        const QString variant = v.isString() ? v.toString() : json_text(v);
        if (variant != content) body += QChar('\n') + variant;
      }
      if (!contains_all_terms(body, terms)) continue;
      const Snippet snippet = make_snippet(body, terms);
      matches.push_back({order.at(chat), text.text(0), sequence, snippet.text, snippet.marks});
      break;
    }
  }
  return matches;
}

}  // namespace pellora::client
