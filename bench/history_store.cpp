/*
 * Writes a synthetic chat history into a new SQLite file, with the tables of the schema that had
 * no search index. The account is created by the real client database in a scratch file and copied
 * over; chats and messages are then inserted through raw SQLite in one transaction. Chat sizes,
 * ids and text are drawn from a single seeded generator, so adding, removing or moving a draw
 * changes everything generated after it. Unless the caller asks for the old form, the finished
 * file is opened once with the client database, which upgrades it, and that step is timed
 * separately.
 */
#include "bench/history_store.h"

#include <sqlite3.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/core/database.h"

namespace pellora::bench {

namespace {

// The tables as the version before the search index created them, statement for statement:
// a file written by that version holds exactly these (and nothing of the later steps).
constexpr const char* PRE_INDEX_SCHEMA[] = {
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

// Entries are picked by a drawn index, so changing their number or order changes what a given seed
// produces.
const char* const MODELS[] = {"gpt-5.4-mini", "gpt-5.4", "gpt-5.4-nano", "gpt-5.5"};
const char* const LENGTHS[] = {"balanced", "short", "detailed"};

// Topics a user asks about, each with its own words, so titles and searches find real clusters.
struct Topic {
  const char* name;
  // Besides the prose, these words fill titles, table cells and, stripped to letters and digits,
  // the names in code blocks and source links.
  std::vector<const char*> words;
  std::vector<const char*> titles;  // "%1" is one of the words
};

// The list is built on the first call and lives until the program ends, so references to a topic
// and the pointers returned by word() stay valid.
const std::vector<Topic>& topics() {
  static const std::vector<Topic> all = {
      {"code",
       {"function", "compiler", "template", "pointer", "iterator", "lambda", "thread", "mutex",
        "vector", "allocator", "segfault", "linker", "CMake", "refactor", "benchmark", "cache",
        "regex", "parser", "socket", "coroutine", "closure", "exception", "unit test", "recursion"},
       {"Fix the %1 error", "How does a %1 work", "Speed up my %1", "Rewrite this %1",
        "%1 in Rust vs C++", "Why is my %1 slow", "Explain %1 simply", "Debugging a %1"}},
      {"data",
       {"query", "index", "join", "transaction", "schema", "migration", "PostgreSQL", "SQLite",
        "pandas", "dataframe", "histogram", "regression", "median", "outlier", "CSV", "JSON",
        "window function", "partition", "backup", "replication"},
       {"SQL %1 question", "Clean up a %1", "%1 for monthly sales", "Plot a %1",
        "Which %1 should I use", "Slow %1 on a big table"}},
      {"cooking",
       {"sourdough", "risotto", "curry", "marinade", "pancakes", "lasagna", "dumplings", "ramen",
        "focaccia", "brownies", "paella", "chutney", "ferment", "braise", "oven", "cast iron",
        "saffron", "cardamom", "yeast", "shallots"},
       {"Recipe for %1", "Vegetarian %1 ideas", "%1 for six people", "My %1 went wrong",
        "Quick weeknight %1"}},
      {"travel",
       {"Lisbon", "Kyoto", "Patagonia", "itinerary", "ferry", "hostel", "visa", "Reykjavik",
        "train pass", "Dolomites", "Marrakesh", "layover", "backpack", "Oaxaca", "Tallinn",
        "night train", "fjord", "hiking trail"},
       {"Trip plan: %1", "Ten days around %1", "Packing for %1", "Budget for %1",
        "What to see near %1"}},
      {"money",
       {"budget", "mortgage", "index fund", "pension", "invoice", "tax return", "spreadsheet",
        "interest rate", "savings", "dividend", "expenses", "inflation", "loan", "receipt"},
       {"Monthly %1 review", "Compare %1 options", "Explain %1 to me", "%1 template"}},
      {"writing",
       {"cover letter", "essay", "poem", "newsletter", "abstract", "speech", "résumé", "outline",
        "paragraph", "headline", "metaphor", "dialogue", "chapter", "haiku", "eulogy"},
       {"Polish my %1", "Draft a %1", "Shorter %1 please", "Ideas for a %1", "Feedback on %1"}},
      {"health",
       {"sleep", "marathon", "stretching", "protein", "posture", "hydration", "knee pain",
        "meal plan", "cycling", "yoga", "interval training", "calories", "vitamin D"},
       {"%1 routine", "Training plan with %1", "Is %1 normal", "Better %1 habits"}},
  };
  return all;
}

// Order matters here: word() favours low positions, so the words meant to be frequent must come
// first.
const char* const FILLER[] = {
    "the", "a", "of", "and", "to", "in", "is", "that", "for", "it", "with", "as", "on", "this",
    "you", "can", "be", "or", "when", "which", "also", "each", "then", "so", "but", "if", "one",
    "more", "first", "here", "some", "use", "your", "will", "an", "not", "by", "from", "only",
    "every", "step", "way", "keep", "make", "check", "because", "usually", "instead", "about",
    "two", "small", "large", "new", "same", "other", "better", "simple", "common", "good", "last",
    "quickly", "carefully", "still", "often", "example", "result", "value", "part", "time",
    "case", "point", "idea", "change", "option", "problem", "answer", "question", "reason",
};

// Code blocks in several languages; "@" is replaced by a word-like identifier.
struct CodeSample {
  const char* language;
  // Must end with a newline, because code_block() puts the closing fence straight after it. Every
  // "@" is replaced, so a sample cannot contain a literal one.
  const char* body;
};

const CodeSample CODE[] = {
    {"python",
     "import statistics\n\n"
     "def summarize_@(rows):\n"
     "    \"\"\"Return the median and the spread of each column.\"\"\"\n"
     "    out = {}\n"
     "    for name, values in rows.items():\n"
     "        values = [v for v in values if v is not None]\n"
     "        out[name] = (statistics.median(values), max(values) - min(values))\n"
     "    return out\n\n"
     "if __name__ == \"__main__\":\n"
     "    print(summarize_@({\"a\": [1, 2, 3], \"b\": [4, None, 6]}))\n"},
    {"cpp",
     "#include <algorithm>\n#include <vector>\n\n"
     "// Keeps the n largest values seen so far.\n"
     "template <typename T>\n"
     "std::vector<T> top_@(const std::vector<T>& values, std::size_t n) {\n"
     "  std::vector<T> out(values);\n"
     "  n = std::min(n, out.size());\n"
     "  std::partial_sort(out.begin(), out.begin() + n, out.end(), std::greater<T>());\n"
     "  out.resize(n);\n"
     "  return out;\n"
     "}\n"},
    {"javascript",
     "async function fetch@(url, retries = 3) {\n"
     "  for (let attempt = 0; attempt < retries; attempt++) {\n"
     "    const response = await fetch(url);\n"
     "    if (response.ok) return response.json();\n"
     "    await new Promise((r) => setTimeout(r, 2 ** attempt * 250));\n"
     "  }\n"
     "  throw new Error(`gave up on ${url}`);\n"
     "}\n"},
    {"sql",
     "SELECT customer_id,\n"
     "       date_trunc('month', ordered_at) AS month,\n"
     "       sum(total) AS revenue,\n"
     "       rank() OVER (PARTITION BY date_trunc('month', ordered_at) ORDER BY sum(total) DESC)\n"
     "FROM orders_@\n"
     "WHERE ordered_at >= now() - interval '1 year'\n"
     "GROUP BY customer_id, month\n"
     "ORDER BY month, revenue DESC;\n"},
    {"bash",
     "#!/usr/bin/env bash\nset -euo pipefail\n\n"
     "backup_dir=\"$HOME/backups/@\"\n"
     "mkdir -p \"$backup_dir\"\n"
     "for f in *.db; do\n"
     "  sqlite3 \"$f\" \".backup '$backup_dir/${f%.db}-$(date +%F).db'\"\n"
     "done\n"
     "find \"$backup_dir\" -mtime +30 -delete\n"},
    {"rust",
     "use std::collections::HashMap;\n\n"
     "fn count_@(text: &str) -> HashMap<String, usize> {\n"
     "    let mut counts = HashMap::new();\n"
     "    for word in text.split_whitespace() {\n"
     "        *counts.entry(word.to_lowercase()).or_insert(0) += 1;\n"
     "    }\n"
     "    counts\n"
     "}\n"},
    {"go",
     "package main\n\nimport (\n\t\"fmt\"\n\t\"sync\"\n)\n\n"
     "func @Workers(jobs []int) int {\n"
     "\tvar wg sync.WaitGroup\n\tvar mu sync.Mutex\n\ttotal := 0\n"
     "\tfor _, j := range jobs {\n\t\twg.Add(1)\n"
     "\t\tgo func(n int) {\n\t\t\tdefer wg.Done()\n\t\t\tmu.Lock()\n\t\t\ttotal += n * n\n"
     "\t\t\tmu.Unlock()\n\t\t}(j)\n\t}\n\twg.Wait()\n\treturn total\n}\n\n"
     "func main() { fmt.Println(@Workers([]int{1, 2, 3})) }\n"},
    {"json",
     "{\n  \"name\": \"@\",\n  \"version\": \"2.4.1\",\n  \"scripts\": {\n"
     "    \"build\": \"tsc -p .\",\n    \"test\": \"vitest run\"\n  },\n"
     "  \"dependencies\": { \"zod\": \"^3.23.0\" }\n}\n"},
};

// Holds the one random generator behind all generated content. The methods build on each other,
// from word to sentence to paragraph to answer, and each call advances the shared state, so the
// order of calls is part of the result.
class Writer {
 public:
  explicit Writer(std::uint32_t seed) : _rng(seed) {}

  // Gives 0 to n - 1. An n of zero or less is raised to 1, which avoids a modulo by zero and
  // yields 0, while still using up one draw.
  int below(int n) { return int(_rng() % std::uint32_t(std::max(n, 1))); }
  double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(_rng); }

  // A UUID drawn from the seed, so the same options give the same ids.
  std::string uuid() {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
      // A digit is drawn even where the next line overwrites it, so every id takes exactly 32
      // draws.
      int digit = below(16);
      if (i == 12) digit = 4;
      // The variant digit of a UUID must be 8, 9, a or b. A drawn 14, for example, becomes 8 + 14
      // % 4 = 10, written as "a".
      if (i == 16) digit = 8 + digit % 4;
      out += hex[digit];
    }
    return out;
  }

  const char* word(const Topic& topic) {
    // Mostly filler, one topic word in five: text reads like prose and searches find clusters.
    if (below(5) == 0) return topic.words[below(int(topic.words.size()))];
    // Zipf-like: the common filler words come up far more often.
    const int n = int(std::size(FILLER));
    // Raising a value below 1 to the power 2.2 pushes it towards 0. With the 78 filler words, a
    // draw of 0.5 gives 0.2176 * 78 = 16.98, so position 16: half of the draws land on the first
    // 17 words.
    const int i = int(std::floor(std::pow(unit(), 2.2) * n));
    // The cap matters if unit() rounds up to exactly 1.0, which would index one past the end.
    return FILLER[std::min(i, n - 1)];
  }

  std::string sentence(const Topic& topic, int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
      std::string w = word(topic);
      // The cast keeps toupper within its allowed range, since a plain char can be negative for
      // non-ASCII bytes. Only the first byte changes, which is enough for words that start with an
      // ASCII letter.
      if (i == 0) w[0] = char(std::toupper(static_cast<unsigned char>(w[0])));
      if (i) out += ' ';
      out += w;
    }
    out += below(6) == 0 ? "?" : ".";
    return out;
  }

  std::string paragraph(const Topic& topic) {
    std::string out;
    // Two to five sentences of 6 to 19 words each.
    const int sentences = 2 + below(4);
    for (int i = 0; i < sentences; ++i) {
      if (i) out += ' ';
      out += sentence(topic, 6 + below(14));
    }
    return out;
  }

  std::string identifier(const Topic& topic) {
    std::string w = topic.words[below(int(topic.words.size()))];
    std::string out;
    for (char c : w) {
      // Dropping spaces and punctuation makes the word usable as a name in code and in a URL:
      // "unit test" becomes "unittest" and "CMake" becomes "cmake".
      if (std::isalnum(static_cast<unsigned char>(c))) out += char(std::tolower(c));
    }
    return out.empty() ? "item" : out;
  }

  std::string code_block(const Topic& topic) {
    const CodeSample& sample = CODE[below(int(std::size(CODE)))];
    std::string body = sample.body;
    // One name is drawn for the whole sample, so a function's definition and its calls still match
    // after the replacement.
    const std::string name = identifier(topic);
    for (std::size_t at = body.find('@'); at != std::string::npos; at = body.find('@', at)) {
      body.replace(at, 1, name);
      // The search goes on after the inserted name, so replaced text is not scanned again.
      at += name.size();
    }
    return std::string("```") + sample.language + "\n" + body + "```";
  }

  std::string table(const Topic& topic) {
    std::string out = "| Option | What it does | Cost |\n|---|---|---:|\n";
    const int rows = 3 + below(5);
    for (int i = 0; i < rows; ++i) {
      out += "| ";
      // Neither topic words nor sentences contain a "|", so a cell cannot break the row into extra
      // columns.
      out += topic.words[below(int(topic.words.size()))];
      out += " | " + sentence(topic, 4 + below(6)) + " | " + std::to_string(5 + below(500)) +
             " |\n";
    }
    return out;
  }

  std::string title(const Topic& topic) {
    std::string t = topic.titles[below(int(topic.titles.size()))];
    const std::string w = topic.words[below(int(topic.words.size()))];
    const auto at = t.find("%1");
    if (at != std::string::npos) t.replace(at, 2, w);
    // Capitalised after the replacement, since a title may begin with the placeholder: "%1 for
    // monthly sales" with "pandas" becomes "Pandas for monthly sales".
    t[0] = char(std::toupper(static_cast<unsigned char>(t[0])));
    return t;
  }

  std::string question(const Topic& topic) {
    std::string out = sentence(topic, 5 + below(12));
    if (below(3) == 0) out += " " + sentence(topic, 6 + below(12));
    // One question in ten carries a code block, so user messages hold fenced code too.
    if (below(10) == 0) out += "\n\n" + code_block(topic);
    return out;
  }

  // An answer: paragraphs with a heading, a list, code blocks and tables, mostly 0.5-3 KB with
  // a long tail of much longer ones.
  std::string answer(const Topic& topic) {
    // A log-normal size in bytes: the median is exp(7.0), about 1,100, and two draws in three fall
    // between exp(6.3), about 540, and exp(7.7), about 2,200. The distribution object is made
    // afresh for each answer, so no spare value is carried from one to the next.
    const double scale = std::exp(std::normal_distribution<double>(7.0, 0.7)(_rng));
    // The clamp bounds the rare extremes. It sets a target, not a limit: the loop below stops
    // after the part that reaches it, so an answer can end up somewhat longer.
    const std::size_t target = std::size_t(std::clamp(scale, 200.0, 16000.0));
    std::string out = paragraph(topic);
    int part = 0;
    while (out.size() < target) {
      out += "\n\n";
      // part moves the choice on by one each round and the draw blurs it, so answers mix their
      // parts without a fixed pattern. In the first round a draw of 3 gives a table; in the fifth,
      // 4 + 4 = 8 wraps to 2, a list. Values 4 and 5 both fall to the default, plain paragraphs.
      switch ((part++ + below(5)) % 6) {
        case 0:
          out += "## " + title(topic) + "\n\n" + paragraph(topic);
          break;
        case 1:
          out += code_block(topic);
          break;
        case 2:
          for (int i = 0, n = 3 + below(4); i < n; ++i) {
            // The marker is drawn per item, so one list can mix bullets and numbers. The line
            // break goes before each item but the first, leaving the spacing after the list to the
            // loop.
            out += (i ? "\n" : "") + std::string(below(2) ? "- " : "1. ") + sentence(topic, 5 + below(8));
          }
          break;
        case 3:
          out += table(topic);
          break;
        default:
          out += paragraph(topic);
          break;
      }
    }
    return out;
  }

  // Lets chat_sizes() run its own distribution on the same sequence, so the sizes depend on the
  // seed as well.
  std::mt19937& rng() { return _rng; }

 private:
  std::mt19937 _rng;
};

// JSON string literal of UTF-8 text.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Covers the characters that need escaping in the text generated here, where newline and tab
    // are the only control characters. UTF-8 bytes pass through unchanged, as JSON allows.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Takes seconds since the epoch: 1798000000 gives "2026-12-23T04:26:40+00:00". With a fixed width
// and always in UTC, these strings sort in time order, which the index on updated_at relies on.
std::string iso(qint64 seconds) {
  // The store's own timestamp form (utc_now).
  return (QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
          QStringLiteral("+00:00"))
      .toStdString();
}

// Owns a plain SQLite connection, used where opening the file through client::Database would
// upgrade its tables. Errors are thrown, so a failed statement ends the generation.
class Raw {
 public:
  explicit Raw(const QString& path) {
    if (sqlite3_open(path.toUtf8().constData(), &_db) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + path.toStdString());
    }
  }
  // sqlite3_close refuses to close while prepared statements exist, so every Insert on this
  // connection has to be destroyed first.
  ~Raw() { sqlite3_close(_db); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The message is copied before sqlite3_free releases it, as the exception still needs the
      // text.
      const std::string detail = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + detail);
    }
  }
  sqlite3* get() { return _db; }

 private:
  sqlite3* _db = nullptr;
};

// A statement prepared once and run for many rows, which saves parsing the SQL for each message.
// It borrows the connection and must not outlive it.
class Insert {
 public:
  Insert(sqlite3* db, const char* sql) : _db(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
  }
  ~Insert() { sqlite3_finalize(_stmt); }
  Insert& text(int i, const std::string& v) {
    // Parameter numbers start at 1. SQLITE_TRANSIENT makes SQLite take its own copy, so a
    // temporary string can be passed.
    sqlite3_bind_text(_stmt, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Insert& integer(int i, qint64 v) {
    sqlite3_bind_int64(_stmt, i, v);
    return *this;
  }
  void run() {
    if (sqlite3_step(_stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(_db));
    // Without the reset, the next bind would be refused. The reset keeps the old bindings, so each
    // row has to set every parameter or it repeats the previous row's value.
    sqlite3_reset(_stmt);
  }

 private:
  sqlite3* _db;
  sqlite3_stmt* _stmt = nullptr;
};

// How many messages each chat gets: the big chat its own count, the rest a long-tailed share
// (most chats short, some long), at least two each.
std::vector<qint64> chat_sizes(Writer& w, int chats, qint64 messages, qint64 big_chat) {
  std::vector<qint64> sizes(std::size_t(chats), 0);
  if (chats == 0) return sizes;
  int first_small = 0;
  if (big_chat > 0) {
    // The big chat always takes position 0; write_history_store() relies on this when it records
    // that chat's id.
    sizes[0] = std::min(big_chat, messages);
    first_small = 1;
  }
  const qint64 rest = messages - sizes[0] * (big_chat > 0 ? 1 : 0);
  const int small = chats - first_small;
  // When the big chat is the only one, nobody is left to share the rest. Returning here also keeps
  // the division by total and the modulo by small away from zero.
  if (small <= 0) return sizes;
  std::vector<double> weight(static_cast<std::size_t>(small), 0.0);
  double total = 0;
  for (double& x : weight) {
    // Weights are log-normal around 1: a typical chat gets about an even share, while a draw two
    // deviations up gets exp(2), roughly seven times as much.
    x = std::exp(std::normal_distribution<double>(0.0, 1.0)(w.rng()));
    total += x;
  }
  qint64 given = 0;
  // Each share is cut down to a whole number, so the sum can fall short of rest but not the total
  // asked for. With 10 messages and three equal weights each chat gets 3, and the loop below hands
  // the tenth to the first small chat: 4, 3, 3.
  for (int i = 0; i < small; ++i) {
    const qint64 n = std::max<qint64>(qint64(double(rest) * weight[std::size_t(i)] / total), 0);
    sizes[std::size_t(first_small + i)] = n;
    given += n;
  }
  // What rounding left over goes round the small chats one at a time.
  for (int i = 0; given < rest; i = (i + 1) % small, ++given) ++sizes[std::size_t(first_small + i)];
  return sizes;
}

}  // namespace

HistoryStoreSummary write_history_store(const HistoryStoreOptions& options) {
  // Both checks come before the old file is removed, so options that cannot work leave an existing
  // file alone.
  if (options.chats < 1) throw std::runtime_error("at least one chat");
  if (options.big_chat > options.messages) throw std::runtime_error("big chat beyond the total");
  HistoryStoreSummary summary;
  QElapsedTimer timer;
  timer.start();
  QFile::remove(options.path);
  // The write-ahead log and the shared-memory file belong to the old database and must go with it,
  // or SQLite could meet a log that does not match the new file.
  QFile::remove(options.path + "-wal");
  QFile::remove(options.path + "-shm");

  // The account through the real store (its password hash and row), made in a scratch file and
  // copied into the pre-index tables, which a Database would otherwise bring up to date.
  QTemporaryDir scratch;
  if (!scratch.isValid()) throw std::runtime_error("no temp folder");
  const QString scratch_path = scratch.filePath(QStringLiteral("account.db"));
  {
    // The block closes this store before the scratch file is attached below, so the account row is
    // fully written by then.
    client::Database store(scratch_path, QStringLiteral("PelloraBench-generator"));
    summary.account_id = store.create_user(options.email, options.password,
                                           QStringLiteral("What city were you born in?"),
                                           QStringLiteral("Oslo"));
  }

  Writer w(options.seed);
  {
    Raw raw(options.path);
    // The journal mode and the foreign-key switch come before BEGIN because neither can be changed
    // inside a transaction. WAL mode is stored in the file and stays after closing.
    raw.exec("PRAGMA journal_mode=WAL");
    raw.exec("PRAGMA foreign_keys=ON");
    raw.exec("PRAGMA synchronous=OFF");  // a generated file: speed over safety while it is made
    // One transaction around all inserts avoids a commit per row. If anything throws before
    // COMMIT, closing the connection rolls the rows back.
    raw.exec("BEGIN");
    for (const char* sql : PRE_INDEX_SCHEMA) raw.exec(sql);
    raw.exec("ATTACH DATABASE '" + scratch_path.toStdString() + "' AS account");
    // SELECT * matches columns by position, so users in PRE_INDEX_SCHEMA must have the same
    // columns in the same order as the table client::Database creates. The id is copied too, so
    // summary.account_id is valid in the new file.
    raw.exec("INSERT INTO main.users SELECT * FROM account.users");
    raw.exec("INSERT INTO settings(key, value) VALUES('current_user_id', '" +
             std::to_string(summary.account_id) + "')");

    // Both statements are declared after raw, so they are finalized before it closes.
    Insert chat(raw.get(),
                "INSERT INTO chats(id, user_id, title, pinned, model, web_search, response_length, "
                "created_at, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    // The notice column is left out and takes its default, an empty string.
    Insert message(raw.get(),
                   "INSERT INTO messages(id, chat_id, role, content, variants_json, "
                   "active_variant, model, sources_json, sequence, created_at) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");

    // The sizes are drawn before any chat is written, so a different number of chats shifts the
    // ids and text that follow.
    const std::vector<qint64> sizes = chat_sizes(w, options.chats, options.messages, options.big_chat);
    const qint64 now = 1798000000;  // a fixed "now" (December 2026), so files are the same
    const qint64 span = 3LL * 365 * 24 * 3600;
    const auto& all_topics = topics();
    for (int c = 0; c < options.chats; ++c) {
      // One topic serves the whole chat, so its title, questions and answers share words.
      const Topic& topic = all_topics[std::size_t(w.below(int(all_topics.size())))];
      const std::string id = w.uuid();
      if (c == 0 && options.big_chat > 0) summary.big_chat_id = QString::fromStdString(id);
      const qint64 n = sizes[std::size_t(c)];
      // The last change falls at a random point in the three years before now.
      const qint64 updated = now - qint64(w.unit() * double(span));
      // The start lies 90 seconds per message plus up to a day before the last change: a chat of
      // 10 messages spans at least 900 seconds. So created is never later than updated.
      const qint64 created = updated - qint64(n) * 90 - w.below(86400);
      const std::string model = MODELS[w.below(int(std::size(MODELS)))];
      // Since C++17 a call chain is evaluated from left to right, so the draws in its arguments
      // happen in a fixed order. Reordering these calls changes the generated data.
      chat.text(1, id)
          .integer(2, summary.account_id)
          .text(3, w.title(topic))
          .integer(4, w.below(150) == 0 ? 1 : 0)
          .text(5, model)
          .integer(6, w.below(4) ? 1 : 0)
          .text(7, LENGTHS[w.below(int(std::size(LENGTHS)))])
          .text(8, iso(created))
          .text(9, iso(updated))
          .run();
      for (qint64 i = 0; i < n; ++i) {
        // Even positions are the user's, so a chat opens with a question, and one with an odd
        // number of messages ends on a question that has no answer yet.
        const bool user = i % 2 == 0;
        const std::string content = user ? w.question(topic) : w.answer(topic);
        std::string variants = "[]";
        int active = 0;
        if (!user) {
          // One answer in twelve was regenerated: an earlier variant is kept beside it.
          if (w.below(12) == 0) {
            // The current answer goes second and active, counted from 0, points at it, so the
            // content column and the active variant hold the same text.
            variants = "[" + json_string(w.answer(topic)) + "," + json_string(content) + "]";
            active = 1;
          } else {
            variants = "[" + json_string(content) + "]";
          }
        }
        std::string sources = "[]";
        if (!user && w.below(8) == 0) {
          // The title is not escaped here because the titles and words it is made of contain no
          // quotes or backslashes. A new topic entry with one would need json_string().
          sources = "[{\"title\":\"" + w.title(topic) + "\",\"url\":\"https://example.org/" +
                    w.identifier(topic) + "\"}]";
        }
        // Messages are spread evenly and the last lands exactly on updated. With created at 0,
        // updated at 1000 and four messages, the times are 250, 500, 750 and 1000. The 90 seconds
        // allowed per message keep them strictly increasing.
        const qint64 at = created + (updated - created) * (i + 1) / std::max<qint64>(n, 1);
        message.text(1, w.uuid())
            .text(2, id)
            .text(3, user ? "user" : "assistant")
            .text(4, content)
            .text(5, variants)
            .integer(6, active)
            .text(7, user ? std::string() : model)
            .text(8, sources)
            .integer(9, i + 1)
            .text(10, iso(at))
            .run();
        // Counts the bytes of the content column only; variants and sources are left out.
        summary.text_bytes += qint64(content.size());
        ++summary.messages;
      }
      ++summary.chats;
    }
    // The order matters: SQLite cannot detach a database inside a transaction, and the checkpoint
    // needs the rows committed. It moves the log into the main file and cuts the log to zero
    // length, so the main file holds everything.
    raw.exec("COMMIT");
    raw.exec("DETACH DATABASE account");
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // Covers the removal of the old file, the account and all inserts, but not the upgrade below.
  summary.write_seconds = double(timer.nsecsElapsed()) / 1e9;

  if (!options.pre_index) {
    // The store's own schema step brings the file up to date and builds its search index.
    QElapsedTimer index_timer;
    index_timer.start();
    // The constructor does the upgrade, and the timer is read while the store is still open, so
    // closing it is not measured. The raw connection is already closed here, as its block has
    // ended.
    client::Database store(options.path, QStringLiteral("PelloraBench-generator"));
    summary.index_seconds = double(index_timer.nsecsElapsed()) / 1e9;
  }
  return summary;
}

}  // namespace pellora::bench
