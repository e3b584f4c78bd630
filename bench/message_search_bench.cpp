// Message search over a large store: 1,000 chats of 100 messages, 2,000 characters each
// (100,000 messages, about 200 MB of text). Prints the time the schema step takes to build the
// trigram index for a file written before it existed, the file size with and without the index,
// and the median and 90th percentile of 3-word searches.
// Run: build/<dir>/bench/message_search_bench [chats [file]] (default 1000 chats in a temp file).
#include <sqlite3.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "client/core/database.h"

using pellora::client::Database;

namespace {

// Builds a store with plain SQLite calls, then opens it through Database and times that opening
// and the searches. A word's position in the vocabulary is its frequency rank: it weights the draw
// when messages are written and selects the band from which a query set takes its words. Fixed
// seeds make texts and queries repeat between runs of the same build. The file must be written and
// closed before its size is read, and the searches run on a second opening, apart from the timed
// index build.
constexpr int MESSAGES_PER_CHAT = 100;
constexpr std::size_t MESSAGE_CHARS = 2000;

// English-like text: common words by a Zipf law, and a long tail of made-up words.
std::vector<std::string> vocabulary() {
  const char* common[] = {
      "the",      "of",      "and",     "to",      "in",     "is",       "you",       "that",
      "it",       "for",     "on",      "with",    "as",     "are",      "this",      "be",
      "at",       "or",      "from",    "by",      "can",    "if",       "an",        "will",
      "your",     "not",     "use",     "file",    "data",   "function", "value",     "example",
      "code",     "system",  "table",   "index",   "query",  "server",   "client",    "request",
      "response", "error",   "message", "string",  "number", "list",     "model",     "answer",
      "question", "time",    "memory",  "thread",  "window", "database", "migration", "transaction",
      "network",  "package", "version", "library", "result", "change",   "method",    "class",
      "object",   "return",  "option",  "setting", "user",   "account",  "search",    "text",
      "line",     "page",    "build",   "test",    "debug",  "release",  "layout",    "widget",
      "button",   "signal",  "event",   "loop",    "stream", "buffer",   "socket",    "cache",
      "storage",  "record",  "column",  "schema",  "engine", "trigger",  "backup",    "restore",
  };
  std::vector<std::string> words(std::begin(common), std::end(common));
  // The tail: made-up words of 4 to 10 letters drawn by English letter frequencies, so their
  // three-letter runs spread as a language's do.
  const std::string letters = "etaoinshrdlcumwfgypbvkjxqz";
  const double frequency[] = {12.7, 9.1, 8.2, 7.5, 7.0, 6.7, 6.3, 6.1, 6.0, 4.3, 4.0, 2.8, 2.8,
                              2.4,  2.4, 2.2, 2.0, 2.0, 1.9, 1.5, 1.0, 0.8, 0.2, 0.2, 0.1, 0.1};
  // Weights pair with letters by position, and the distribution scales them itself, so they need
  // not add up to 100.
  std::discrete_distribution<int> letter(std::begin(frequency), std::end(frequency));
  std::mt19937 rng(7);
  // Repeats are not filtered, so 20000 counts entries, not distinct words. The 96 common words
  // stay in front and keep the highest ranks.
  while (words.size() < 20000) {
    std::string w;
    const int n = 4 + int(rng() % 7);
    for (int i = 0; i < n; ++i) w += letters[letter(rng)];
    words.push_back(w);
  }
  return words;
}

std::string message_text(std::mt19937& rng, const std::vector<std::string>& words,
                         std::discrete_distribution<int>& pick) {
  std::string text;
  // The loop can overshoot by one word and its separator: 1999 characters plus "transaction" and
  // ". " make 2012, which still fits without reallocating.
  text.reserve(MESSAGE_CHARS + 32);
  int sentence = 0;
  while (text.size() < MESSAGE_CHARS) {
    std::string w = words[pick(rng)];
    if (sentence == 0 && !w.empty()) w[0] = char(std::toupper(w[0]));
    text += w;
    // The limit is drawn again after each word. A sentence can end at its 9th word (9 > 8 + 0) and
    // must end by its 18th (18 > 8 + 9).
    if (++sentence > 8 + int(rng() % 10)) {
      text += ". ";
      sentence = 0;
    } else {
      text += ' ';
    }
  }
  // Cuts the overshoot, possibly in the middle of a word, so that each message has exactly the
  // same length. The text is plain ASCII, so characters equal bytes.
  text.resize(MESSAGE_CHARS);
  return text;
}

// Ends the whole program on an SQL error, since figures from a half-built store would mean
// nothing.
void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, error ? error : "?");
    std::exit(1);
  }
}

// The store as an earlier version wrote it: every table and index, no message index.
void write_old_store(const QString& path, int chats, const std::vector<std::string>& words) {
  sqlite3* db = nullptr;
  sqlite3_open(path.toUtf8().constData(), &db);
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  exec(db,
       "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL UNIQUE, "
       "password_hash TEXT NOT NULL, password_salt TEXT NOT NULL, security_question TEXT NOT "
       "NULL, security_answer_hash TEXT NOT NULL, security_answer_salt TEXT NOT NULL, credits "
       "REAL NOT NULL DEFAULT 1000.0, created_at TEXT NOT NULL)");
  exec(db,
       "CREATE TABLE chats (id TEXT PRIMARY KEY, user_id INTEGER NOT NULL, title TEXT NOT NULL, "
       "pinned INTEGER NOT NULL DEFAULT 0, model TEXT NOT NULL, web_search INTEGER NOT NULL "
       "DEFAULT 1, response_length TEXT NOT NULL DEFAULT 'balanced', created_at TEXT NOT NULL, "
       "updated_at TEXT NOT NULL, FOREIGN KEY(user_id) REFERENCES users(id) ON DELETE CASCADE)");
  exec(db,
       "CREATE TABLE messages (id TEXT PRIMARY KEY, chat_id TEXT NOT NULL, role TEXT NOT NULL, "
       "content TEXT NOT NULL, variants_json TEXT NOT NULL DEFAULT '[]', active_variant INTEGER "
       "NOT NULL DEFAULT 0, model TEXT NOT NULL DEFAULT '', sources_json TEXT NOT NULL DEFAULT "
       "'[]', sequence INTEGER NOT NULL, created_at TEXT NOT NULL, FOREIGN KEY(chat_id) "
       "REFERENCES chats(id) ON DELETE CASCADE)");
  exec(db, "CREATE INDEX idx_chats_user_updated ON chats(user_id, pinned DESC, updated_at DESC)");
  exec(db, "CREATE INDEX idx_messages_chat_seq ON messages(chat_id, sequence)");
  exec(db,
       "INSERT INTO users VALUES(1, 'bench@example.com', 'h', 's', 'q', 'h', 's', 1000.0, "
       "'2025-01-01T00:00:00+00:00')");
  std::vector<double> weights;
  // Rank i + 1 gets weight 1 / (i + 1). Over 20000 words the weights add up to about 10.5, so
  // "the" is roughly one word in ten and the last word about one in 200,000.
  for (std::size_t i = 0; i < words.size(); ++i) weights.push_back(1.0 / double(i + 1));
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  std::mt19937 rng(42);
  // One transaction around all the rows; otherwise each insert would commit on its own and the
  // build would be far slower.
  exec(db, "BEGIN");
  sqlite3_stmt* chat = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO chats VALUES(?1, 1, ?2, 0, 'gpt-5.4', 1, 'balanced', "
                     "'2025-01-01T00:00:00+00:00', ?3)",
                     -1, &chat, nullptr);
  sqlite3_stmt* message = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages VALUES(?1, ?2, ?3, ?4, ?5, 0, ?6, '[]', ?7, "
                     "'2025-01-01T00:00:00+00:00')",
                     -1, &message, nullptr);
  char id[64];
  for (int c = 0; c < chats; ++c) {
    std::snprintf(id, sizeof id, "chat-%08d", c);
    // Copied because the message loop below reuses the id buffer while it still needs the chat's
    // id.
    const std::string chat_id = id;
    const std::string title = "Chat " + std::to_string(c);
    char updated[40];
    // The chat number is read as seconds of the day, so later chats are newer: chat 999 gets
    // 00:16:39. The times wrap after 86400 chats.
    std::snprintf(updated, sizeof updated, "2025-01-01T%02d:%02d:%02d+00:00", c / 3600 % 24,
                  c / 60 % 60, c % 60);
    sqlite3_bind_text(chat, 1, chat_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(chat, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(chat, 3, updated, -1, SQLITE_TRANSIENT);
    sqlite3_step(chat);
    // A stepped statement must be reset before new values can be bound for the next row.
    sqlite3_reset(chat);
    for (int m = 1; m <= MESSAGES_PER_CHAT; ++m) {
      std::snprintf(id, sizeof id, "msg-%08d-%03d", c, m);
      // Messages are numbered from 1, so odd ones are questions and even ones answers. Answers
      // store their text twice: 1000 chats hold about 200 MB of content and another 100 MB of
      // variants.
      const bool answer = m % 2 == 0;
      const std::string text = message_text(rng, words, pick);
      // An answer's variants hold its text (JSON-quoted; the text has no quotes or escapes).
      const std::string variants = answer ? "[\"" + text + "\"]" : "[]";
      sqlite3_bind_text(message, 1, id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(message, 2, chat_id.c_str(), -1, SQLITE_TRANSIENT);
      // The role is a string literal that outlives the statement, so SQLite may keep the pointer;
      // the buffers that are reused or go out of scope are bound as copies.
      sqlite3_bind_text(message, 3, answer ? "assistant" : "user", -1, SQLITE_STATIC);
      sqlite3_bind_text(message, 4, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(message, 5, variants.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(message, 6, answer ? "gpt-5.4" : "", -1, SQLITE_STATIC);
      sqlite3_bind_int(message, 7, m);
      sqlite3_step(message);
      sqlite3_reset(message);
    }
  }
  // Both statements must be finalized before the close: sqlite3_close refuses while any remain,
  // and the log would not be folded into the file.
  sqlite3_finalize(chat);
  sqlite3_finalize(message);
  exec(db, "COMMIT");
  sqlite3_close(db);  // the last connection checkpoints the write-ahead log into the file
}

// Sorts its own copy, so the caller's order stays. The list must not be empty; with an even count
// the upper of the two middle values is returned.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Takes the value at index p * size, rounded down: for 41 times and p = 0.9 that is 36.9, so index
// 36, the 37th smallest. The cap keeps p = 1 inside the list.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// Draws query words from positions from up to, but not including, to, so the range must not be
// empty. A word may occur twice in one query.
void run_queries(Database& db, const char* label, const std::vector<std::string>& words,
                 std::size_t from, std::size_t to, std::mt19937& rng) {
  std::vector<double> times;
  std::size_t chats_found = 0;
  // An odd count gives the median a true middle value, the 21st of 41.
  for (int q = 0; q < 41; ++q) {
    std::string query;
    for (int w = 0; w < 3; ++w) {
      query += (w ? " " : "") + words[from + rng() % (to - from)];
    }
    QElapsedTimer timer;
    // Started after the query is put together, so only the search call and the building of its
    // argument string are timed.
    timer.start();
    // Account 1 is the one user row that write_old_store inserts and the owner of all its chats.
    const auto matches = db.search_messages(1, QString::fromStdString(query));
    times.push_back(double(timer.nsecsElapsed()) / 1e6);
    chats_found += matches.size();
  }
  std::printf("3-word search, %s: median %.2f ms, p90 %.2f ms (%.0f chats found on average)\n",
              label, median(times), percentile(times, 0.9), double(chats_found) / 41.0);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Text that is not a number reads as 0 and is raised to 1 chat.
  const int chats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  QTemporaryDir dir;
  // A second argument keeps the store at that path, for looking into it afterwards.
  const QString path = argc > 2 ? QString::fromLocal8Bit(argv[2]) : dir.filePath("pellora.db");
  // The tables are created without IF NOT EXISTS, so a file left from an earlier run would stop
  // the build. Whatever is at the given path is deleted.
  QFile::remove(path);
  const std::vector<std::string> words = vocabulary();

  write_old_store(path, chats, words);
  const qint64 without_index = QFileInfo(path).size();
  std::printf("store: %d chats, %d messages of %zu characters; file %.1f MB without the index\n",
              chats, chats * MESSAGES_PER_CHAT, MESSAGE_CHARS, double(without_index) / 1e6);

  QElapsedTimer timer;
  timer.start();
  auto db = std::make_unique<Database>(path, "PelloraBench");
  std::printf("opening the older file (schema step building the index): %.2f s\n",
              double(timer.nsecsElapsed()) / 1e9);
  // Closed before the size is read: the file is in write-ahead mode, and pages still in the log
  // would not be counted.
  db.reset();
  const qint64 with_index = QFileInfo(path).size();
  std::printf("file with the index: %.1f MB, %.2f times the size without it\n",
              double(with_index) / 1e6, double(with_index) / double(without_index));

  db = std::make_unique<Database>(path, "PelloraBench");
  std::mt19937 rng(3);
  // One untimed search first, so that first-use costs stay out of the figures.
  db->search_messages(1, "warm up query");
  // The three sets share one generator, so changing their order or the number of queries changes
  // which words the later sets draw.
  run_queries(*db, "mid-frequency words (ranks 60-600)", words, 60, 600, rng);
  run_queries(*db, "rare words (ranks 600-20000)", words, 600, words.size(), rng);
  // Positions 20 to 59 run from "can" to "library"; the very commonest words are left out.
  run_queries(*db, "common words (ranks 20-60)", words, 20, 60, rng);
  return 0;
}
