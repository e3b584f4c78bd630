/*
 * Keeps accounts, settings, chats, messages and interviews in one SQLite file behind a single
 * connection and one lock. The constructor opens the connection and brings the tables up to date
 * before other calls can run. A typical operation takes _lock, opens a Transaction if it writes,
 * runs a Statement and turns the rows into plain structs. Operations call one another while
 * holding _lock, so it has to be recursive, and the outermost Transaction decides what is kept.
 * SQLite failures leave as StoreError with a user sentence and a technical detail. The backend
 * token goes to the credential store instead of the settings table.
 */
#include "client/core/database.h"

#include <sqlite3.h>

#include <QJsonValue>
#include <QLocale>
#include <QRegularExpression>
#include <QUuid>
#include <algorithm>
#include <cstring>
#include <limits>

#include "client/core/credential_store.h"
#include "client/core/json_text.h"
#include "client/core/message_index_builder.h"
#include "client/core/password_hash.h"
#include "client/core/store_write_gate.h"

namespace pellora::client {

namespace {

QString user_sentence(int code) {
  // Extended result codes keep the primary code in the low byte, so the mask folds the variants
  // together: SQLITE_CONSTRAINT_UNIQUE is 2067 = 8 * 256 + 19, and 19 is SQLITE_CONSTRAINT.
  switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return QStringLiteral("The local database file is damaged and could not be read.");
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return QStringLiteral("The local database is in use by another program; please try again.");
    case SQLITE_FULL:
      return QStringLiteral("The disk is full, so the change could not be saved.");
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
      return QStringLiteral("The local database file could not be written.");
    case SQLITE_CONSTRAINT:
      return QStringLiteral("The change refers to a chat or account that no longer exists.");
    default:
      return QStringLiteral("The local database reported an unexpected error.");
  }
}

// Full Unicode lower case, context rules included (a word-final capital sigma becomes "ς"),
// which QString::toLower leaves out; the C locale keeps language rules (Turkish "I") out.
QString unicode_lower(const QString& text) {
  return QLocale::c().toLower(text);
}

// The UNIQUE rule on users.email compares the stored text exactly, so inserts and lookups must
// both pass through here; otherwise one address in two spellings would become two accounts.
QString normalize_email(const QString& email) {
  return unicode_lower(email.trimmed());
}

// Counts code points rather than UTF-16 units: an emoji outside the basic plane is one character
// here, while QString::size() would say two.
qsizetype char_count(const QString& text) {
  return text.toUcs4().size();
}

QString new_uuid() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

QStringList variants_from(const QByteArray& utf8) {
  QStringList out;
  for (const QJsonValue& v : parse_json_array(utf8)) {
    // An element that is not a string is kept as its JSON text instead of being dropped, because
    // active_variant and the interruption marks refer to variants by position.
    out.append(v.isString() ? v.toString() : json_text(v));
  }
  return out;
}

}  // namespace

// A prepared statement bound to the store's connection; failures throw StoreError.
class Database::Statement {
 public:
  // When preparing fails, SQLite leaves the statement pointer null and _fail throws, so nothing is
  // left for the destructor, which does not run for a half-built object.
  Statement(const Database& db, const char* sql) : _db(db) {
    const int rc = sqlite3_prepare_v2(db._db, sql, -1, &_stmt, nullptr);
    if (rc != SQLITE_OK) db._fail(rc, "prepare");
  }
  ~Statement() { sqlite3_finalize(_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameter indexes start at 1. A null QString is bound as empty text, not as SQL NULL, which is
  // what the NOT NULL columns need.
  Statement& bind(int index, const QString& value) {
    const QByteArray utf8 = value.toUtf8();
    // SQLITE_TRANSIENT makes SQLite take its own copy; the UTF-8 buffer is gone when this function
    // returns, long before the statement is stepped.
    check(sqlite3_bind_text(_stmt, index, utf8.constData(), static_cast<int>(utf8.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  // Without this overload a string literal would pick bind(int, bool), since pointer to bool is a
  // built-in conversion and is preferred over building a QString, and the column would receive 1.
  Statement& bind(int index, const char* value) { return bind(index, QString::fromUtf8(value)); }
  Statement& bind(int index, qint64 value) {
    check(sqlite3_bind_int64(_stmt, index, value));
    return *this;
  }
  // A plain int would otherwise be ambiguous between the qint64, bool and double overloads.
  Statement& bind(int index, int value) { return bind(index, static_cast<qint64>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<qint64>(value ? 1 : 0)); }
  Statement& bind(int index, double value) {
    check(sqlite3_bind_double(_stmt, index, value));
    return *this;
  }

  // True while a result row is available.
  bool step() {
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // _fail throws, so control does not run off the end of this function.
    _db._fail(rc, "step");
  }
  // For statements whose rows do not matter. Stepping to the end completes the write, so a later
  // COMMIT does not meet a statement still in progress.
  void run() {
    while (step()) {
    }
  }

  QString text(const char* column) const {
    const int i = index_of(column);
    // The text must be fetched before its length is asked for: sqlite3_column_text may convert the
    // value, and sqlite3_column_bytes then reports the size of the converted UTF-8. SQL NULL comes
    // back as a null QString.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, i));
    return data ? QString::fromUtf8(data, sqlite3_column_bytes(_stmt, i)) : QString();
  }
  qint64 integer(const char* column) const { return sqlite3_column_int64(_stmt, index_of(column)); }
  double real(const char* column) const { return sqlite3_column_double(_stmt, index_of(column)); }
  // The column's UTF-8 bytes, valid until the next step.
  QByteArray raw_bytes(const char* column) const {
    const int i = index_of(column);
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, i));
    // The bytes still belong to SQLite; nothing is copied, which spares a second copy of large
    // JSON columns. Parse them at once and do not keep the array beyond the statement.
    return data ? QByteArray::fromRawData(data, sqlite3_column_bytes(_stmt, i)) : QByteArray();
  }
  bool is_null(const char* column) const {
    // Ask this before reading the column in another type; SQLite does not define the reported type
    // once a conversion has taken place.
    return sqlite3_column_type(_stmt, index_of(column)) == SQLITE_NULL;
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) _db._fail(rc, "bind");
  }
  int index_of(const char* column) const {
    // Callers pass literals, so the pointer identifies the name after the first lookup.
    for (const auto& [name, index] : _columns) {
      // Compares addresses, not text. Two equal literals at different addresses merely get an
      // entry each, but a buffer refilled with another name would be given the old index.
      if (name == column) return index;
    }
    const int n = sqlite3_column_count(_stmt);
    for (int i = 0; i < n; ++i) {
      if (std::strcmp(sqlite3_column_name(_stmt, i), column) == 0) {
        _columns.emplace_back(column, i);
        return i;
      }
    }
    // A column absent from the SELECT is a programming error; it surfaces as a StoreError instead
    // of a silent read from a wrong index.
    throw StoreError(user_sentence(SQLITE_ERROR), QStringLiteral("no column %1").arg(column));
  }

  const Database& _db;
  sqlite3_stmt* _stmt = nullptr;
  mutable std::vector<std::pair<const char*, int>> _columns;
};

// One write transaction; rolled back unless committed. Inside an open transaction it does nothing,
// so an operation may call another.
class Database::Transaction {
 public:
  explicit Transaction(Database& db) : _db(db) {
    // Autocommit is off while a transaction is open on this connection. A nested Transaction
    // therefore owns nothing: its commit() writes nothing to disk, and its early exit rolls
    // nothing back; both are left to the outermost one.
    if (sqlite3_get_autocommit(db._db)) {
      // The count is raised only for the time spent waiting at the gate and lowered again whether
      // or not the gate was obtained.
      store_writers_waiting().fetch_add(1);
      // This waits for a limited time and carries on without the gate if the time runs out. What
      // really keeps two writers apart is the BEGIN IMMEDIATE below, so the gate must not be
      // relied on for exclusion.
      _gate = std::unique_lock(store_write_gate(), STORE_WRITE_GATE_WAIT);
      store_writers_waiting().fetch_sub(1);
      // IMMEDIATE takes the write lock at the start, so an operation that reads and then writes
      // works on data no other connection can change in between. If it throws, the gate member is
      // released during unwinding.
      db._exec("BEGIN IMMEDIATE");
      _owner = true;
    }
  }
  ~Transaction() {
    // A failed statement may already have ended the transaction.
    if (_owner && !_committed && !sqlite3_get_autocommit(_db._db)) {
      // The result is ignored because a destructor must not throw. The gate is a member, so it is
      // released after this body, once the rollback is done.
      sqlite3_exec(_db._db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit() {
    // If COMMIT throws, _committed stays false and the destructor rolls back whatever is still
    // open.
    if (_owner) _db._exec("COMMIT");
    _committed = true;
    // Released straight after the commit, not at the end of the caller's scope, so the next writer
    // need not wait for the caller's remaining work.
    if (_gate.owns_lock()) _gate.unlock();
  }

 private:
  Database& _db;
  std::unique_lock<std::timed_mutex> _gate;  // released after the transaction ends
  bool _owner = false;
  bool _committed = false;
};

namespace {

// The row readers take the statement as a deduced type and look columns up by name, so the order
// of columns in a SELECT does not matter, but each name read here must be present or index_of
// throws.
UserRow user_from(const auto& s) {
  UserRow row;
  row.id = s.integer("id");
  row.email = s.text("email");
  row.password_hash = s.text("password_hash");
  row.password_salt = s.text("password_salt");
  row.security_question = s.text("security_question");
  row.security_answer_hash = s.text("security_answer_hash");
  row.security_answer_salt = s.text("security_answer_salt");
  row.credits = s.real("credits");
  row.created_at = s.text("created_at");
  return row;
}

ChatRow chat_from(const auto& s) {
  ChatRow row;
  row.id = s.text("id");
  row.user_id = s.integer("user_id");
  row.title = s.text("title");
  row.pinned = s.integer("pinned") != 0;
  row.model = s.text("model");
  row.web_search = s.integer("web_search") != 0;
  row.response_length = s.text("response_length");
  row.created_at = s.text("created_at");
  row.updated_at = s.text("updated_at");
  row.answer_style = s.text("answer_style");
  // SELECT * does not deliver the implicit rowid of a table with a TEXT primary key, so a query
  // feeding this reader has to add "rowid AS chat_rowid".
  row.rowid = s.integer("chat_rowid");
  return row;
}

MessageRow message_from(const auto& s) {
  MessageRow row;
  row.id = s.text("id");
  row.chat_id = s.text("chat_id");
  row.role = s.text("role");
  row.content = s.text("content");
  row.variants_json = s.text("variants_json");
  // The variants are read twice on purpose: the stored text goes into variants_json as it is, and
  // the parsed list is what the variant operations work on.
  row.variants = variants_from(s.raw_bytes("variants_json"));
  row.active_variant = static_cast<int>(s.integer("active_variant"));
  row.model = s.text("model");
  row.sources_json = s.text("sources_json");
  row.sources = parse_json_array(s.raw_bytes("sources_json"));
  row.notice = s.text("notice");
  row.sequence = s.integer("sequence");
  row.created_at = s.text("created_at");
  // Keyed by variant number written as text; interruption_of() looks the active variant up in it.
  row.interruptions = parse_json_object(s.raw_bytes("interrupted_json"));
  row.attachments = parse_json_array(s.raw_bytes("attachments_json"));
  return row;
}

// Run at each opening, hence IF NOT EXISTS. CREATE TABLE leaves an existing table as it is, so a
// column added here also needs an ALTER TABLE step for older files. answer_style, interrupted_json
// and attachments_json are not listed: the migration steps add them to new files too.
// AUTOINCREMENT keeps the id of a deleted account from being given to a new one.
constexpr const char* SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS settings ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS users ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "email TEXT NOT NULL UNIQUE, "
    "password_hash TEXT NOT NULL, "
    "password_salt TEXT NOT NULL, "
    "security_question TEXT NOT NULL, "
    "security_answer_hash TEXT NOT NULL, "
    "security_answer_salt TEXT NOT NULL, "
    "credits REAL NOT NULL DEFAULT 1000.0, "
    "created_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS chats ("
    "id TEXT PRIMARY KEY, "
    "user_id INTEGER NOT NULL, "
    "title TEXT NOT NULL, "
    "pinned INTEGER NOT NULL DEFAULT 0, "
    "model TEXT NOT NULL, "
    "web_search INTEGER NOT NULL DEFAULT 1, "
    "response_length TEXT NOT NULL DEFAULT 'balanced', "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "FOREIGN KEY(user_id) REFERENCES users(id) ON DELETE CASCADE)",
    "CREATE TABLE IF NOT EXISTS messages ("
    "id TEXT PRIMARY KEY, "
    "chat_id TEXT NOT NULL, "
    "role TEXT NOT NULL, "
    "content TEXT NOT NULL, "
    "variants_json TEXT NOT NULL DEFAULT '[]', "
    "active_variant INTEGER NOT NULL DEFAULT 0, "
    "model TEXT NOT NULL DEFAULT '', "
    "sources_json TEXT NOT NULL DEFAULT '[]', "
    "sequence INTEGER NOT NULL, "
    "created_at TEXT NOT NULL, "
    "notice TEXT NOT NULL DEFAULT '', "
    "FOREIGN KEY(chat_id) REFERENCES chats(id) ON DELETE CASCADE)",
    "CREATE INDEX IF NOT EXISTS idx_chats_user_updated "
    "ON chats(user_id, pinned DESC, updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_messages_chat_seq ON messages(chat_id, sequence)",
};

}  // namespace

// --- Connection and schema ---

Database::Database(const QString& db_path, const QString& credential_service)
    : _path(db_path),
      _credentials(std::make_unique<CredentialStore>(credential_service,
                                                     QString::fromLatin1(BACKEND_TOKEN_KEY))) {
  // The destructor does not run when a constructor throws, so the handler below closes the
  // connection itself. sqlite3_open_v2 usually hands out a handle even when it fails, and closing
  // a null one does nothing.
  std::lock_guard guard(_lock);
  try {
    _open();
    _migrate();
  } catch (...) {
    sqlite3_close_v2(_db);
    _db = nullptr;
    throw;
  }
}

Database::~Database() {
  _index_builder.reset();  // stops a background build before the file closes
  std::lock_guard guard(_lock);
  sqlite3_close_v2(_db);
}

void Database::_fail(int code, const char* what) const {
  // The error text belongs to the latest call on the connection, so it has to be copied before
  // another SQLite call replaces it. The detail reads like "step: ..." and is kept apart from the
  // user sentence.
  const char* detail = _db ? sqlite3_errmsg(_db) : sqlite3_errstr(code);
  throw StoreError(user_sentence(code),
                   QStringLiteral("%1: %2").arg(what, QString::fromUtf8(detail)));
}

void Database::_exec(const char* sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(_db, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const QString detail = QString::fromUtf8(error ? error : sqlite3_errstr(rc));
    // sqlite3_exec allocates the error text and leaves it to the caller to free; it is copied into
    // the QString first and freed before the throw. Freeing a null pointer is allowed.
    sqlite3_free(error);
    throw StoreError(user_sentence(rc), detail);
  }
}

void Database::_open() {
  const QByteArray file = _path.toUtf8();
  const int rc =
      sqlite3_open_v2(file.constData(), &_db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const QString detail = QString::fromUtf8(_db ? sqlite3_errmsg(_db) : sqlite3_errstr(rc));
    throw StoreError(QStringLiteral("The local database %1 could not be opened.").arg(_path),
                     detail);
  }
  // Later result codes carry the extended detail; user_sentence() masks them back to the primary
  // code.
  sqlite3_extended_result_codes(_db, 1);
  // Another connection's lock is waited out for up to 5000 ms before a statement fails as busy.
  sqlite3_busy_timeout(_db, 5000);
  try {
    // SQLite applies foreign keys per connection and normally leaves them off. Without this,
    // deleting a chat would leave its messages behind. The setting has no effect inside a
    // transaction, so it must come before _migrate() opens one.
    _exec("PRAGMA foreign_keys=ON");
    // With a write-ahead log, readers on other connections can go on reading while one connection
    // writes.
    _exec("PRAGMA journal_mode=WAL");
    // A long conversation is several megabytes of text; keep it in SQLite's page cache (16 MiB
    // instead of 2) so reopening a chat does not read the file again.
    _exec("PRAGMA cache_size=-16384");
  } catch (const StoreError& e) {
    // The first statement that reads the file is where a damaged or foreign file shows.
    throw StoreError(QStringLiteral("The local database %1 could not be opened: %2")
                         .arg(_path, e.message().left(1).toLower() + e.message().mid(1)),
                     QString::fromUtf8(e.what()));
  }
}

void Database::_migrate() {
  {
    // The table changes succeed or fail together: an error in a later step also undoes the columns
    // added before it, and the next opening starts from the old layout.
    Transaction tx(*this);
    for (const char* sql : SCHEMA) _exec(sql);
    bool has_response_length = false;
    Statement columns(*this, "PRAGMA table_info(chats)");
    while (columns.step()) {
      if (columns.text("name") == QLatin1String("response_length")) has_response_length = true;
    }
    // True only for a table created before this column existed; a new file got it from SCHEMA a
    // moment ago. SQLite accepts a NOT NULL column on a filled table only with a default that is
    // not null, so the default also fills the old rows.
    if (!has_response_length) {
      _exec("ALTER TABLE chats ADD COLUMN response_length TEXT NOT NULL DEFAULT 'balanced'");
    }
    // Files from before answer notices: every stored answer was whole as far as they know.
    bool has_notice = false;
    Statement message_columns(*this, "PRAGMA table_info(messages)");
    while (message_columns.step()) {
      if (message_columns.text("name") == QLatin1String("notice")) has_notice = true;
    }
    if (!has_notice) _exec("ALTER TABLE messages ADD COLUMN notice TEXT NOT NULL DEFAULT ''");
    _ensure_message_index();
    _add_chat_answer_style();
    // Comes after SCHEMA because it alters messages and creates a table that refers to it.
    _migrate_kept_work();
    tx.commit();
  }

  // A token saved by an older version moves into the credential store; the row goes only once
  // the credential store has taken it, so the token is never lost.
  std::optional<QString> legacy_token;
  {
    Statement s(*this, "SELECT value FROM settings WHERE key = ?");
    s.bind(1, BACKEND_TOKEN_KEY);
    // The enclosing block finalises this query before the credential store is asked, so no read
    // stays open during what may be a long wait.
    if (s.step()) legacy_token = s.text("value");
  }
  // Done outside a transaction, so no write lock is held while the credential store answers. When
  // it refuses, CredentialStore keeps the token in memory for this run and the row stays, so the
  // next start tries the move again.
  if (legacy_token && _credentials->write(*legacy_token)) {
    Transaction tx(*this);
    Statement s(*this, "DELETE FROM settings WHERE key = ?");
    s.bind(1, BACKEND_TOKEN_KEY).run();
    tx.commit();
  }
}

void Database::_add_chat_answer_style() {
  {
    Statement columns(*this, "PRAGMA table_info(chats)");
    while (columns.step()) {
      if (columns.text("name") == QLatin1String("answer_style")) return;
    }
  }
  // Reached when the scan found no such column. It runs inside the transaction of _migrate() and
  // does not commit by itself.
  _exec("ALTER TABLE chats ADD COLUMN answer_style TEXT NOT NULL DEFAULT ''");
}

// --- Settings ---

QString Database::setting(const QString& key, const QString& default_value) {
  std::lock_guard guard(_lock);
  // The token is answered by the credential store alone, whose memory fallback also serves it
  // after a refusal. The default applies when there is no entry; a token saved as empty text comes
  // back empty.
  if (key == QLatin1String(BACKEND_TOKEN_KEY)) {
    return _credentials->read().value_or(default_value);
  }
  Statement s(*this, "SELECT value FROM settings WHERE key = ?");
  s.bind(1, key);
  return s.step() ? s.text("value") : default_value;
}

void Database::set_setting(const QString& key, const QString& value) {
  std::lock_guard guard(_lock);
  if (key == QLatin1String(BACKEND_TOKEN_KEY)) {
    if (!_credentials->write(value)) {
      // The token now lives in memory; an older row left behind by a refused move is stale.
      Transaction tx(*this);
      Statement s(*this, "DELETE FROM settings WHERE key = ?");
      s.bind(1, BACKEND_TOKEN_KEY).run();
      tx.commit();
    }
    return;
  }
  Transaction tx(*this);
  Statement s(*this,
              "INSERT INTO settings(key, value) VALUES(?, ?) "
              "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  s.bind(1, key).bind(2, value).run();
  tx.commit();
}

bool Database::credential_store_available() const {
  // CredentialStore guards its own state, so _lock is not taken here.
  return _credentials->available();
}

// --- Accounts ---

qint64 Database::create_user(const QString& email, const QString& password, const QString& question,
                             const QString& answer) {
  // The anchored pattern must match the whole text: one "@", no white space, and a dot with text
  // on both sides after the "@". The Unicode option makes \s cover spaces beyond ASCII. Being
  // static, it is compiled once.
  static const QRegularExpression EMAIL_PATTERN(
      QRegularExpression::anchoredPattern(QStringLiteral("[^@\\s]+@[^@\\s]+\\.[^@\\s]+")),
      QRegularExpression::UseUnicodePropertiesOption);
  const QString normalized = normalize_email(email);
  if (!EMAIL_PATTERN.match(normalized).hasMatch()) throw StoreError(INVALID_EMAIL_MESSAGE);
  // The password is measured and hashed exactly as typed; only the answer is trimmed.
  if (char_count(password) < MIN_PASSWORD_LENGTH) throw StoreError(SHORT_PASSWORD_MESSAGE);
  const QString trimmed_answer = answer.trimmed();
  // Measured after trimming, so " a " counts as one character and is refused.
  if (char_count(trimmed_answer) < 2) throw StoreError(MISSING_ANSWER_MESSAGE);

  // Hashed before the lock is taken: the rounds take a while, and other callers need not wait.
  const StoredSecret password_hash = new_stored_secret(password);
  // Lower-cased and trimmed before hashing, since a hash cannot be compared loosely later.
  // reset_password() must normalise in the same way, or stored answers stop matching.
  const StoredSecret answer_hash = new_stored_secret(unicode_lower(trimmed_answer));

  std::lock_guard guard(_lock);
  Transaction tx(*this);
  Statement s(*this,
              "INSERT INTO users(email, password_hash, password_salt, security_question, "
              "security_answer_hash, security_answer_salt, credits, created_at) "
              "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
  s.bind(1, normalized)
      .bind(2, password_hash.text)
      .bind(3, password_hash.salt_hex)
      .bind(4, question.trimmed())
      .bind(5, answer_hash.text)
      .bind(6, answer_hash.salt_hex)
      .bind(7, STARTING_CREDITS)
      .bind(8, utc_now());
  try {
    s.run();
  } catch (const StoreError&) {
    // No lookup is made beforehand; the UNIQUE rule decides, so an account added by another
    // process in the meantime is caught as well. The error code has to be read before another
    // SQLite call on this connection, and leaving through the throw rolls the transaction back.
    if (sqlite3_extended_errcode(_db) == SQLITE_CONSTRAINT_UNIQUE) {
      throw StoreError(DUPLICATE_EMAIL_MESSAGE);
    }
    throw;
  }
  // Belongs to the insert above only because _lock still keeps other threads from inserting on
  // this connection.
  const qint64 id = sqlite3_last_insert_rowid(_db);
  tx.commit();
  return id;
}

// Returns a copy of the row and gives the lock up on return, so callers can do slow hashing
// without it. The row may change meanwhile, which their later updates have to allow for.
std::optional<UserRow> Database::_account_by_email(const QString& email) {
  std::lock_guard guard(_lock);
  Statement s(*this, "SELECT * FROM users WHERE email = ?");
  s.bind(1, normalize_email(email));
  if (!s.step()) return std::nullopt;
  return user_from(s);
}

std::optional<UserRow> Database::authenticate(const QString& email, const QString& password) {
  // The rounds run without the lock, so a sign-in on a helper thread holds up no other caller.
  std::optional<UserRow> row = _account_by_email(email);
  // An unknown address and a wrong password both give an empty result, so the caller cannot tell
  // the two apart.
  if (!row) return std::nullopt;
  const SecretCheck check = check_secret(password, row->password_hash, row->password_salt);
  if (!check.matches) return std::nullopt;
  if (check.outdated) {
    // An older format or fewer rounds: stored again at today's count, now that the password
    // is known. Only if the row still holds what was checked.
    const StoredSecret fresh = new_stored_secret(password);
    std::lock_guard guard(_lock);
    Transaction tx(*this);
    // The old hash in the WHERE clause turns this into compare-and-set: if the password was
    // changed while the rounds ran, no row matches and the newer password survives.
    Statement s(*this,
                "UPDATE users SET password_hash = ?, password_salt = ? "
                "WHERE id = ? AND password_hash = ?");
    s.bind(1, fresh.text).bind(2, fresh.salt_hex).bind(3, row->id).bind(4, row->password_hash);
    s.run();
    // Zero changed rows means another change came first. The sign-in still succeeds, and the
    // returned row then keeps the values that were checked.
    const bool stored = sqlite3_changes(_db) > 0;
    tx.commit();
    if (stored) {
      row->password_hash = fresh.text;
      row->password_salt = fresh.salt_hex;
    }
  }
  return row;
}

std::optional<UserRow> Database::user(qint64 user_id) {
  std::lock_guard guard(_lock);
  Statement s(*this, "SELECT * FROM users WHERE id = ?");
  s.bind(1, user_id);
  if (!s.step()) return std::nullopt;
  return user_from(s);
}

std::optional<QString> Database::security_question(const QString& email) {
  std::lock_guard guard(_lock);
  Statement s(*this, "SELECT security_question FROM users WHERE email = ?");
  // Normalised like the stored address, so the spelling typed at sign-up does not matter here.
  s.bind(1, normalize_email(email));
  if (!s.step()) return std::nullopt;
  return s.text("security_question");
}

bool Database::reset_password(const QString& email, const QString& answer,
                              const QString& new_password) {
  const std::optional<UserRow> row = _account_by_email(email);
  // The cheap tests come first, so the hashing rounds are not spent on a request that must fail
  // anyway. Unknown account, short password and wrong answer all return false.
  if (!row || char_count(new_password) < MIN_PASSWORD_LENGTH) return false;
  const QString normalized_answer = unicode_lower(answer.trimmed());
  const SecretCheck check =
      check_secret(normalized_answer, row->security_answer_hash, row->security_answer_salt);
  if (!check.matches) return false;
  const StoredSecret fresh = new_stored_secret(new_password);
  // An answer in an older format is stored again at today's count; a current one stays.
  std::optional<StoredSecret> answer_again;
  if (check.outdated) answer_again = new_stored_secret(normalized_answer);

  std::lock_guard guard(_lock);
  Transaction tx(*this);
  {
    // Unlike the update in authenticate(), this one does not compare the old hash: a reset
    // replaces whatever password is stored by now.
    Statement s(*this, "UPDATE users SET password_hash = ?, password_salt = ? WHERE id = ?");
    s.bind(1, fresh.text).bind(2, fresh.salt_hex).bind(3, row->id).run();
  }
  if (answer_again) {
    // Guarded by the hash that was checked, so an answer changed in the meantime is not
    // overwritten. It shares the transaction with the new password, so both are saved or neither
    // is.
    Statement s(*this,
                "UPDATE users SET security_answer_hash = ?, security_answer_salt = ? "
                "WHERE id = ? AND security_answer_hash = ?");
    s.bind(1, answer_again->text)
        .bind(2, answer_again->salt_hex)
        .bind(3, row->id)
        .bind(4, row->security_answer_hash)
        .run();
  }
  tx.commit();
  return true;
}

// --- Credits ---

double Database::update_credits(qint64 user_id, double delta) {
  std::lock_guard guard(_lock);
  // Reading the balance and writing it back share one write transaction; otherwise two
  // simultaneous charges could start from the same balance and one would be lost.
  Transaction tx(*this);
  double balance = 0.0;
  {
    Statement s(*this, "SELECT credits FROM users WHERE id = ?");
    s.bind(1, user_id);
    if (s.step()) balance = s.real("credits");
  }
  // The balance does not go below zero: 3 credits with a delta of -5 gives max(0, -2) = 0, and
  // that is also the value returned.
  const double next = std::max(0.0, balance + delta);
  Statement s(*this, "UPDATE users SET credits = ? WHERE id = ?");
  s.bind(1, next).bind(2, user_id).run();
  tx.commit();
  return next;
}

// --- Chats ---

std::vector<ChatRow> Database::chats(qint64 user_id, const QString& search) {
  std::lock_guard guard(_lock);
  // rowid breaks ties between chats touched within the same second, newest created first.
  Statement s(*this,
              "SELECT rowid AS chat_rowid, * FROM chats WHERE user_id = ? AND title LIKE ? "
              "ORDER BY pinned DESC, updated_at DESC, rowid DESC");
  // Matches the search text anywhere in the title. An empty or blank search becomes "%%", which
  // fits each title, so the same query also lists all chats of the account.
  s.bind(1, user_id).bind(2, QStringLiteral("%") + search.trimmed() + QStringLiteral("%"));
  std::vector<ChatRow> rows;
  while (s.step()) rows.push_back(chat_from(s));
  return rows;
}

QString Database::create_chat(qint64 user_id, const QString& model, bool web_search,
                              const QString& response_length) {
  std::lock_guard guard(_lock);
  const QString id = new_uuid();
  // One reading of the clock serves both created_at and updated_at, so a new chat has them exactly
  // equal.
  const QString now = utc_now();
  Transaction tx(*this);
  Statement s(*this,
              "INSERT INTO chats(id, user_id, title, pinned, model, web_search, response_length, "
              "created_at, updated_at) VALUES(?, ?, ?, 0, ?, ?, ?, ?, ?)");
  // A user_id with no account breaks the foreign key, and the error becomes the sentence about a
  // chat or account that no longer exists. answer_style is left to its default, empty text.
  s.bind(1, id)
      .bind(2, user_id)
      .bind(3, NEW_CHAT_TITLE)
      .bind(4, model)
      .bind(5, web_search)
      .bind(6, response_length)
      .bind(7, now)
      .bind(8, now)
      .run();
  tx.commit();
  return id;
}

std::optional<ChatRow> Database::chat(const QString& chat_id) {
  std::lock_guard guard(_lock);
  Statement s(*this, "SELECT rowid AS chat_rowid, * FROM chats WHERE id = ?");
  s.bind(1, chat_id);
  if (!s.step()) return std::nullopt;
  return chat_from(s);
}

void Database::update_chat(const QString& chat_id, const QVariantMap& changes) {
  // Column names come only from this list, never from the caller's keys.
  static constexpr struct {
    const char* name;
    // Marks a column stored as 0 or 1; the others are stored as text.
    bool flag;
  } FIELDS[] = {{"model", false},     {"title", false},           {"pinned", true},
                {"web_search", true}, {"response_length", false}, {"answer_style", false}};
  QString sql = QStringLiteral("UPDATE chats SET ");
  QVariantList values;
  // Walks FIELDS rather than the map, so the SQL and the values grow in the same order. Title
  // "Trip" with pinned true gives "title = ?, pinned = ?, updated_at = ? WHERE id = ?" and the
  // values "Trip", 1.
  for (const auto& field : FIELDS) {
    const auto it = changes.constFind(QString::fromLatin1(field.name));
    if (it == changes.constEnd()) continue;
    sql += QString::fromLatin1(field.name) + QStringLiteral(" = ?, ");
    values.append(field.flag ? QVariant(it->toBool() ? 1 : 0) : QVariant(it->toString()));
  }
  // Keys outside the list are ignored. With none recognised, nothing is written, so updated_at
  // stays and the chat keeps its place in the list.
  if (values.isEmpty()) return;
  // Each piece above ends in a comma, so a last assignment must follow; updated_at fills that
  // place.
  sql += QStringLiteral("updated_at = ? WHERE id = ?");

  std::lock_guard guard(_lock);
  Transaction tx(*this);
  const QByteArray sql_utf8 = sql.toUtf8();
  Statement s(*this, sql_utf8.constData());
  int index = 1;
  for (const QVariant& value : values) {
    // Int appears in the list only for flags, as set above, so the type alone tells which overload
    // to use.
    if (value.typeId() == QMetaType::Int) {
      s.bind(index++, value.toInt());
    } else {
      s.bind(index++, value.toString());
    }
  }
  // After the loop, index is the first unused parameter; the time and the chat id take the last
  // two places.
  s.bind(index, utc_now());
  s.bind(index + 1, chat_id).run();
  tx.commit();
}

void Database::delete_chat(const QString& chat_id) {
  std::lock_guard guard(_lock);
  Transaction tx(*this);
  // The messages go through their foreign key, and each interview goes with its request message.
  // This chain depends on foreign_keys=ON from _open().
  Statement s(*this, "DELETE FROM chats WHERE id = ?");
  s.bind(1, chat_id).run();
  tx.commit();
}

// --- Messages ---

std::vector<MessageRow> Database::messages(const QString& chat_id) {
  std::lock_guard guard(_lock);
  Statement s(*this, "SELECT * FROM messages WHERE chat_id = ? ORDER BY sequence");
  s.bind(1, chat_id);
  std::vector<MessageRow> rows;
  while (s.step()) rows.push_back(message_from(s));
  return rows;
}

qint64 Database::message_count(const QString& chat_id, std::optional<qint64> before_sequence) {
  std::lock_guard guard(_lock);
  Statement s(*this, "SELECT COUNT(*) AS n FROM messages WHERE chat_id = ? AND sequence < ?");
  // Without a bound, the largest 64-bit number stands in, so one statement serves both cases. The
  // comparison is strict: the message at before_sequence is not counted.
  s.bind(1, chat_id).bind(2, before_sequence.value_or(std::numeric_limits<qint64>::max()));
  return s.step() ? s.integer("n") : 0;
}

std::vector<MessageRow> Database::messages_before(const QString& chat_id,
                                                  std::optional<qint64> before_sequence,
                                                  int limit) {
  std::lock_guard guard(_lock);
  Statement s(*this,
              "SELECT * FROM messages WHERE chat_id = ? AND sequence < ? "
              "ORDER BY sequence DESC LIMIT ?");
  // SQLite takes a negative LIMIT as no limit, so it is raised to 0, which returns nothing.
  s.bind(1, chat_id)
      .bind(2, before_sequence.value_or(std::numeric_limits<qint64>::max()))
      .bind(3, std::max(0, limit));
  std::vector<MessageRow> rows;
  while (s.step()) rows.push_back(message_from(s));
  // Descending order was needed for LIMIT to pick the newest rows; callers get them oldest first.
  // With messages 1 to 5, before 5 and limit 2, the query yields 4, 3 and the result is 3, 4.
  std::reverse(rows.begin(), rows.end());
  return rows;
}

std::vector<MessageRow> Database::messages_after(const QString& chat_id, qint64 after_sequence,
                                                 int limit) {
  std::lock_guard guard(_lock);
  Statement s(*this,
              "SELECT * FROM messages WHERE chat_id = ? AND sequence > ? "
              "ORDER BY sequence LIMIT ?");
  // The message at after_sequence itself is left out, so the last sequence of one page can be
  // passed in to get the next.
  s.bind(1, chat_id).bind(2, after_sequence).bind(3, std::max(0, limit));
  std::vector<MessageRow> rows;
  while (s.step()) rows.push_back(message_from(s));
  return rows;
}

std::vector<MessageRow> Database::messages_at(const QString& chat_id, qint64 position, int limit) {
  std::lock_guard guard(_lock);
  // The offset walks the index alone; only the page's rows are read.
  Statement s(*this,
              "SELECT * FROM messages WHERE chat_id = ? AND sequence >= (SELECT sequence FROM "
              "messages WHERE chat_id = ? ORDER BY sequence LIMIT 1 OFFSET ?) "
              "ORDER BY sequence LIMIT ?");
  // position counts messages from 0 and is not a sequence number: with sequences 1 to 5, position
  // 2 and limit 2, the inner query gives 3 and the result is 3, 4. Past the end the inner query is
  // NULL, the comparison fails for each row and the result is empty.
  s.bind(1, chat_id)
      .bind(2, chat_id)
      .bind(3, std::max<qint64>(0, position))
      .bind(4, std::max(0, limit));
  std::vector<MessageRow> rows;
  while (s.step()) rows.push_back(message_from(s));
  return rows;
}

qint64 Database::_next_sequence_locked(const QString& chat_id) {
  // The caller must hold _lock, and for an insert also a write transaction, or the number could be
  // taken twice. An empty chat has no maximum, so COALESCE gives 0 and the first message gets 1.
  Statement s(*this,
              "SELECT COALESCE(MAX(sequence), 0) + 1 AS next FROM messages WHERE chat_id = ?");
  s.bind(1, chat_id);
  return s.step() ? s.integer("next") : 1;
}

qint64 Database::next_sequence(const QString& chat_id) {
  std::lock_guard guard(_lock);
  // The lock is released on return, so this is only the number the next message would get now;
  // add_message() works out its own.
  return _next_sequence_locked(chat_id);
}

// Moves the chat up in chats(), which sorts by updated_at within pinned and unpinned chats. It
// neither locks nor commits, so it belongs inside a caller's transaction.
void Database::_touch_chat(const QString& chat_id, const QString& now) {
  Statement s(*this, "UPDATE chats SET updated_at = ? WHERE id = ?");
  s.bind(1, now).bind(2, chat_id).run();
}

QString Database::add_message(const QString& chat_id, const QString& role, const QString& content,
                              const QString& model, const std::optional<QJsonArray>& sources,
                              const std::optional<QStringList>& variants,
                              const QString& notice) {
  QStringList stored_variants;
  if (variants) {
    stored_variants = *variants;
  } else if (role == QLatin1String("assistant")) {
    // An assistant answer starts as its own first variant, so add_variant() later appends beside
    // it instead of losing it. Other roles get an empty list.
    stored_variants = QStringList{content};
  }
  // The newest variant is the active one: 3 variants give 2, 1 gives 0, and an empty list gives 0
  // instead of -1. content is stored as passed, so it should equal that variant.
  const int active = std::max(0, static_cast<int>(stored_variants.size()) - 1);
  const QString sources_text = json_text(sources.value_or(QJsonArray()));
  const QString id = new_uuid();

  std::lock_guard guard(_lock);
  const QString now = utc_now();
  Transaction tx(*this);
  // Worked out inside the write transaction, so no other writer can take the same number before
  // the insert. An unknown chat_id still starts at 1, but the insert then fails on the foreign key
  // and is rolled back.
  const qint64 sequence = _next_sequence_locked(chat_id);
  Statement s(*this,
              "INSERT INTO messages(id, chat_id, role, content, variants_json, active_variant, "
              "model, sources_json, sequence, created_at, notice) "
              "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  s.bind(1, id)
      .bind(2, chat_id)
      .bind(3, role)
      .bind(4, content)
      .bind(5, json_text(stored_variants))
      .bind(6, active)
      .bind(7, model)
      .bind(8, sources_text)
      .bind(9, sequence)
      .bind(10, now)
      .bind(11, notice)
      .run();
  _touch_chat(chat_id, now);
  tx.commit();
  return id;
}

std::optional<MessageRow> Database::message(const QString& message_id) {
  // Other methods call this while already holding _lock with a transaction open. It uses the same
  // connection, so it sees their changes before they are committed.
  std::lock_guard guard(_lock);
  Statement s(*this, "SELECT * FROM messages WHERE id = ?");
  s.bind(1, message_id);
  if (!s.step()) return std::nullopt;
  return message_from(s);
}

void Database::set_active_variant(const QString& message_id, int index) {
  std::lock_guard guard(_lock);
  Transaction tx(*this);
  const std::optional<MessageRow> row = message(message_id);
  if (!row || row->variants.isEmpty()) return;
  // Out-of-range choices move to the nearest variant: with 3 variants, 7 becomes 2 and -1 becomes
  // 0. The early return above keeps the list non-empty, which clamp needs for a valid range.
  const int chosen = std::clamp(index, 0, static_cast<int>(row->variants.size()) - 1);
  // content repeats the chosen variant because history_for_api() reads content alone; changing one
  // without the other would send a different answer than the one selected.
  Statement s(*this, "UPDATE messages SET active_variant = ?, content = ? WHERE id = ?");
  s.bind(1, chosen).bind(2, row->variants.at(chosen)).bind(3, message_id).run();
  tx.commit();
}

int Database::add_variant(const QString& message_id, const QString& content, const QString& model,
                          const QJsonArray& sources, const QString& notice) {
  std::lock_guard guard(_lock);
  Transaction tx(*this);
  const std::optional<MessageRow> row = message(message_id);
  // Nothing has been written at this point, so leaving without commit() loses nothing. The 0
  // returned here is also a valid index, so it does not prove that the message exists.
  if (!row) return 0;
  QStringList variants = row->variants;
  variants.append(content);
  // The new text goes last and becomes active: with two stored variants, the third gets index 2.
  // The message keeps its id and its place in the chat.
  const int index = static_cast<int>(variants.size()) - 1;
  Statement s(*this,
              "UPDATE messages SET content = ?, variants_json = ?, active_variant = ?, model = ?, "
              "sources_json = ?, notice = ? WHERE id = ?");
  s.bind(1, content)
      .bind(2, json_text(variants))
      .bind(3, index)
      .bind(4, model)
      .bind(5, json_text(sources))
      .bind(6, notice)
      .bind(7, message_id)
      .run();
  tx.commit();
  return index;
}

std::optional<std::pair<QString, qint64>> Database::edit_user_message_and_trim(
    const QString& message_id, const QString& new_content) {
  std::lock_guard guard(_lock);
  Transaction tx(*this);
  const std::optional<MessageRow> row = message(message_id);
  // Only user messages can be edited this way; for another role or an unknown id, nothing changes
  // and the result is empty.
  if (!row || row->role != QLatin1String("user")) return std::nullopt;
  {
    Statement s(*this, "UPDATE messages SET content = ? WHERE id = ?");
    s.bind(1, new_content).bind(2, message_id).run();
  }
  {
    // Strictly later messages go and the edited one stays: editing 3 in a chat of 6 removes 4 to
    // 6, and the next message added becomes 4 again. Interviews attached to removed messages go
    // with them. Both statements share the transaction, so the new text is not saved beside
    // answers to the old one.
    Statement s(*this, "DELETE FROM messages WHERE chat_id = ? AND sequence > ?");
    s.bind(1, row->chat_id).bind(2, row->sequence).run();
  }
  _touch_chat(row->chat_id, utc_now());
  tx.commit();
  return std::make_pair(row->chat_id, row->sequence);
}

QJsonArray Database::history_for_api(const QString& chat_id,
                                     std::optional<qint64> through_sequence) {
  std::lock_guard guard(_lock);
  Statement s(*this,
              "SELECT role, content FROM messages WHERE chat_id = ? AND sequence <= ? "
              "AND role IN ('user', 'assistant') ORDER BY sequence");
  // Here the bound is included, unlike in message_count(). Passing the sequence returned by
  // edit_user_message_and_trim() ends the history with the edited message.
  s.bind(1, chat_id).bind(2, through_sequence.value_or(std::numeric_limits<qint64>::max()));
  QJsonArray history;
  while (s.step()) {
    history.append(QJsonObject{{QStringLiteral("role"), s.text("role")},
                               {QStringLiteral("content"), s.text("content")}});
  }
  return history;
}

// --- Kept work ---

QString interruption_of(const MessageRow& row) {
  // With {"1": reason}, active variant 1 gives the reason and variant 0 gives an empty string,
  // since a missing key converts to empty text.
  return row.interruptions.value(QString::number(row.active_variant)).toString();
}

void Database::_migrate_kept_work() {
  bool has_interrupted = false;
  bool has_attachments = false;
  {
    Statement columns(*this, "PRAGMA table_info(messages)");
    while (columns.step()) {
      const QString name = columns.text("name");
      // The flag is combined with its earlier value, so later columns do not reset it.
      has_interrupted = has_interrupted || name == QLatin1String("interrupted_json");
      has_attachments = has_attachments || name == QLatin1String("attachments_json");
    }
  }
  if (!has_interrupted) {
    // The default is an object here and a list for attachments, matching how message_from() parses
    // each column.
    _exec("ALTER TABLE messages ADD COLUMN interrupted_json TEXT NOT NULL DEFAULT '{}'");
  }
  if (!has_attachments) {
    _exec("ALTER TABLE messages ADD COLUMN attachments_json TEXT NOT NULL DEFAULT '[]'");
  }
  // Keyed by the request's message, so the interview goes with it when the chat is deleted.
  _exec(
      "CREATE TABLE IF NOT EXISTS interviews ("
      "request_message_id TEXT PRIMARY KEY, "
      "chat_id TEXT NOT NULL, "
      "original TEXT NOT NULL, "
      "questions_json TEXT NOT NULL DEFAULT '[]', "
      "answers_json TEXT NOT NULL DEFAULT '[]', "
      "final_message_id TEXT NOT NULL DEFAULT '', "
      "updated_at TEXT NOT NULL, "
      "FOREIGN KEY(request_message_id) REFERENCES messages(id) ON DELETE CASCADE)");
  // Serves interviews(), which selects by chat_id; the primary key covers only the request
  // message.
  _exec("CREATE INDEX IF NOT EXISTS idx_interviews_chat ON interviews(chat_id)");
}

void Database::set_message_attachments(const QString& message_id,
                                       const QJsonArray& attachments) {
  std::lock_guard guard(_lock);
  Transaction tx(*this);
  Statement s(*this, "UPDATE messages SET attachments_json = ? WHERE id = ?");
  // Replaces the whole list rather than adding to it; an unknown message id changes nothing.
  s.bind(1, json_text(attachments)).bind(2, message_id).run();
  tx.commit();
}

void Database::in_one_transaction(const std::function<void()>& writes) {
  std::lock_guard guard(_lock);
  Transaction tx(*this);
  // The transactions of methods called in here find one already open and do nothing, so their
  // writes wait for the commit below, and an exception that escapes undoes them together. One
  // caught inside writes() does not: what ran before it is still committed. A token handed to the
  // credential store is outside the rollback.
  writes();
  tx.commit();
}

void Database::save_interview(const QString& request_message_id, const QString& original,
                              const QJsonArray& questions, const QJsonArray& answers) {
  std::lock_guard guard(_lock);
  Transaction tx(*this);
  // The request is read for its chat_id, so the interview cannot be filed under another chat. A
  // missing request gets the same user sentence as a broken foreign key would.
  const std::optional<MessageRow> request = message(request_message_id);
  if (!request) {
    throw StoreError(user_sentence(SQLITE_CONSTRAINT), QStringLiteral("no request message"));
  }
  // The first save inserts the row; later saves for the same request replace the text, questions
  // and answers. final_message_id is not in the update list, so saving again does not clear what
  // finish_interview() stored.
  Statement s(*this,
              "INSERT INTO interviews(request_message_id, chat_id, original, questions_json, "
              "answers_json, updated_at) VALUES(?, ?, ?, ?, ?, ?) "
              "ON CONFLICT(request_message_id) DO UPDATE SET original = excluded.original, "
              "questions_json = excluded.questions_json, answers_json = excluded.answers_json, "
              "updated_at = excluded.updated_at");
  s.bind(1, request_message_id)
      .bind(2, request->chat_id)
      .bind(3, original)
      .bind(4, json_text(questions))
      .bind(5, json_text(answers))
      .bind(6, utc_now())
      .run();
  tx.commit();
}

void Database::finish_interview(const QString& request_message_id,
                                const QString& final_message_id) {
  std::lock_guard guard(_lock);
  Transaction tx(*this);
  // final_message_id is empty until this call. No row is created here, so an interview that was
  // never saved stays absent.
  Statement s(*this,
              "UPDATE interviews SET final_message_id = ?, updated_at = ? "
              "WHERE request_message_id = ?");
  s.bind(1, final_message_id).bind(2, utc_now()).bind(3, request_message_id).run();
  tx.commit();
}

void Database::discard_interview(const QString& request_message_id) {
  std::lock_guard guard(_lock);
  Transaction tx(*this);
  // Removes the interview only; the request message stays in the chat.
  Statement s(*this, "DELETE FROM interviews WHERE request_message_id = ?");
  s.bind(1, request_message_id).run();
  tx.commit();
}

std::vector<InterviewRow> Database::interviews(const QString& chat_id) {
  std::lock_guard guard(_lock);
  // The join is there for the order: interviews follow the position of their request in the chat,
  // not the time of their last change.
  Statement s(*this,
              "SELECT i.* FROM interviews i JOIN messages m ON m.id = i.request_message_id "
              "WHERE i.chat_id = ? ORDER BY m.sequence");
  s.bind(1, chat_id);
  std::vector<InterviewRow> rows;
  while (s.step()) {
    InterviewRow row;
    row.request_message_id = s.text("request_message_id");
    row.chat_id = s.text("chat_id");
    row.original = s.text("original");
    // Parsed before the next step(), while the bytes borrowed from SQLite are still valid.
    row.questions = parse_json_array(s.raw_bytes("questions_json"));
    row.answers = parse_json_array(s.raw_bytes("answers_json"));
    row.final_message_id = s.text("final_message_id");
    row.updated_at = s.text("updated_at");
    rows.push_back(std::move(row));
  }
  return rows;
}

QString Database::add_interrupted_answer(const QString& chat_id,
                                         const std::optional<QString>& regenerate_message_id,
                                         const QString& content, const QString& model,
                                         const QString& reason) {
  std::lock_guard guard(_lock);
  // This outer transaction joins the answer and its mark: the nested calls do not commit, so an
  // interrupted answer is not stored without its reason.
  Transaction tx(*this);
  QString id;
  int index = 0;
  // The existence test covers a message deleted while its new answer was being produced; the text
  // is then kept as a new message at the end of the chat.
  if (regenerate_message_id && message(*regenerate_message_id)) {
    id = *regenerate_message_id;
    index = add_variant(id, content, model, QJsonArray());
  } else {
    // index stays 0 because add_message() stores an assistant answer as its only variant.
    id = add_message(chat_id, "assistant", content, model);
  }
  // The row was written just above in the same transaction, so the result can be dereferenced.
  // Starting from the stored marks keeps those of earlier variants: with "0" already marked,
  // interrupting the second variant adds "1" beside it.
  QJsonObject marks = message(id)->interruptions;
  marks.insert(QString::number(index), reason);
  Statement s(*this, "UPDATE messages SET interrupted_json = ? WHERE id = ?");
  s.bind(1, json_text(marks)).bind(2, id).run();
  tx.commit();
  return id;
}

}  // namespace pellora::client
