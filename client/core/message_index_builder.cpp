#include "client/core/message_index_builder.h"

#include <sqlite3.h>

#include <QElapsedTimer>
#include <algorithm>
#include <optional>
#include <utility>

#include "client/core/store_write_gate.h"

namespace pellora::client {

namespace {

struct Failure {
  int code;
  QString detail;
};

[[noreturn]] void fail(sqlite3* db, int code) {
  throw Failure{code, QString::fromUtf8(sqlite3_errmsg(db))};
}

void exec(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(db, rc);
}

class Step {
 public:
  Step(sqlite3* db, const char* sql) : _db(db) {
    const int rc = sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr);
    if (rc != SQLITE_OK) fail(db, rc);
  }
  ~Step() { sqlite3_finalize(_stmt); }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  Step& bind(int index, qint64 value) {
    sqlite3_bind_int64(_stmt, index, value);
    return *this;
  }
  Step& bind(int index, const char* value) {
    sqlite3_bind_text(_stmt, index, value, -1, SQLITE_STATIC);
    return *this;
  }
  // True while a row is available.
  bool row() {
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail(_db, rc);
    return false;
  }
  qint64 integer(int column) const { return sqlite3_column_int64(_stmt, column); }

 private:
  sqlite3* _db;
  sqlite3_stmt* _stmt = nullptr;
};

// The progress mark's value, or absent when the build is over.
std::optional<qint64> mark(sqlite3* db, const char* key) {
  Step s(db, "SELECT CAST(value AS INTEGER) FROM settings WHERE key = ?1");
  s.bind(1, key);
  if (!s.row()) return std::nullopt;
  return s.integer(0);
}

// Called by SQLite every few hundred steps of the builder's statements: a non-zero answer
// interrupts the batch, which is rolled back.
int give_way(void* builder_stop) {
  return static_cast<std::atomic<bool>*>(builder_stop)->load() ||
         store_writers_waiting().load() > 0;
}

int share(qint64 done, qint64 end) {
  if (end <= 0) return 100;
  return int(std::clamp<qint64>(done * 100 / end, 0, 99));
}

}  // namespace

MessageIndexBuilder::MessageIndexBuilder(QString db_path, QObject* parent)
    : QObject(parent), _path(std::move(db_path)) {}

MessageIndexBuilder::~MessageIndexBuilder() {
  stop();
}

void MessageIndexBuilder::start() {
  if (_thread.joinable()) return;
  _stop = false;
  {
    std::lock_guard guard(_state);
    _ended = false;
  }
  _thread = std::thread([this] { _run(); });
}

void MessageIndexBuilder::stop() {
  _stop = true;
  {
    std::lock_guard guard(_state);
    if (_db) sqlite3_interrupt(_db);
  }
  if (_thread.joinable()) _thread.join();
}

bool MessageIndexBuilder::wait(std::chrono::milliseconds limit) {
  std::unique_lock guard(_state);
  _ended_changed.wait_for(guard, limit, [this] { return _ended; });
  return _ready.load();
}

void MessageIndexBuilder::_end(bool done) {
  {
    std::lock_guard guard(_state);
    if (_db) sqlite3_close_v2(_db);
    _db = nullptr;
  }
  if (done) {
    _percent = 100;
    _ready = true;
    emit progressed(100);
    emit finished();
  }
  // Waiters go on only after the signals, so a waiter sees everything they reported.
  {
    std::lock_guard guard(_state);
    _ended = true;
  }
  _ended_changed.notify_all();
}

void MessageIndexBuilder::_run() {
  sqlite3* db = nullptr;
  const QByteArray file = _path.toUtf8();
  const int rc = sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  {
    std::lock_guard guard(_state);
    _db = db;
  }
  if (rc != SQLITE_OK) {
    const QString detail = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    emit failed(detail);
    _end(false);
    return;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // No flush to disk at each batch's commit: the batches hold only what can be made again from
  // the messages, and the write-ahead log keeps them whole, so a power cut costs at most the
  // last batches, which the next start redoes.
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_progress_handler(db, 500, give_way, &_stop);
  // The log is copied into the file after each batch, outside the gate (below), rather than
  // inside a commit while the store's other writers wait.
  sqlite3_wal_autocheckpoint(db, 0);

  int rows = _fixed_batch_rows > 0 ? _fixed_batch_rows : 256;
  try {
    while (!_stop) {
      QElapsedTimer timer;
      timer.start();
      int written = 0;
      bool more = false;
      try {
        more = _batch(rows, written);
      } catch (const Failure& failure) {
        if (_stop) throw;
        const int code = failure.code & 0xff;
        if (code == SQLITE_INTERRUPT) {
          // A write of the store's own was waiting: it goes first, and the batch, smaller, after.
          rows = std::max(rows / 2, 16);
          for (int i = 0; i < 1000 && store_writers_waiting().load() > 0 && !_stop; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          continue;
        }
        // Another program held the file past the busy time-out: try the same batch again.
        if (code != SQLITE_BUSY) throw;
        more = true;
      }
      if (!more) {
        _end(true);
        return;
      }
      if (_fixed_batch_rows == 0 && written > 0) {
        // Batches of about BATCH_TARGET: a long answer costs more than a short question.
        const qint64 spent = std::max<qint64>(timer.elapsed(), 1);
        rows = int(std::clamp<qint64>(qint64(rows) * BATCH_TARGET.count() / spent, 16, 20000));
      }
      // A passive copy: writers go on meanwhile, and the log stays about one batch long.
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      std::this_thread::sleep_for(BATCH_PAUSE);
    }
    _end(false);
  } catch (const Failure& failure) {
    // Interrupted by stop(): the batch was rolled back and the next start resumes.
    if ((failure.code & 0xff) != SQLITE_INTERRUPT) emit failed(failure.detail);
    _end(false);
  }
}

bool MessageIndexBuilder::_batch(int rows, int& written) {
  sqlite3* db = _db;  // only this thread opens and closes it
  std::unique_lock gate(store_write_gate());
  if (_stop) return true;
  exec(db, "BEGIN IMMEDIATE");
  try {
    const std::optional<qint64> done = mark(db, MESSAGE_INDEX_DONE_KEY);
    const std::optional<qint64> end = mark(db, MESSAGE_INDEX_END_KEY);
    if (!done || !end) {
      exec(db, "COMMIT");
      return false;
    }
    // Rowids are dense but for deleted rows, so a range of `rows` rowids is about that many
    // messages, found without reading the rows twice.
    const qint64 upto = std::min(*end, *done + std::max(rows, 1));
    {
      Step fill(db,
                "INSERT INTO messages_fts(rowid, body) SELECT rid, body FROM "
                "messages_search_source WHERE rid > ?1 AND rid <= ?2");
      fill.bind(1, *done).bind(2, upto);
      fill.row();
      written = sqlite3_changes(db);
    }
    if (upto >= *end) {
      Step clear(db, "DELETE FROM settings WHERE key IN (?1, ?2)");
      clear.bind(1, MESSAGE_INDEX_DONE_KEY).bind(2, MESSAGE_INDEX_END_KEY);
      clear.row();
    } else {
      Step advance(db, "UPDATE settings SET value = ?1 WHERE key = ?2");
      advance.bind(1, upto).bind(2, MESSAGE_INDEX_DONE_KEY);
      advance.row();
    }
    exec(db, "COMMIT");
    if (upto >= *end) return false;
    const int now = share(upto, *end);
    if (now != _percent.exchange(now)) emit progressed(now);
    return true;
  } catch (...) {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace pellora::client
