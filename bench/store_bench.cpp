// The local store's hot paths: loading a long conversation, listing/searching many chats,
// appending a message, and the cost of one password hash next to the raw OpenSSL call.
// Run: build/<dir>/bench/store_bench (prints medians of 5 repetitions).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <QTemporaryDir>
#include <memory>

#include "client/core/database.h"
#include "client/core/password_hash.h"

using pellora::client::Database;

namespace {

// A store in a temp folder with one account; bulk rows go in through one raw transaction so the
// setup takes seconds, not minutes.
struct BenchStore {
  QTemporaryDir dir;
  QString path = dir.filePath("pellora.db");
  std::unique_ptr<Database> db = std::make_unique<Database>(path, "PelloraBench");
  qint64 user_id = db->create_user("bench@example.com", "password1", "Q", "answer");

  // Opens a second connection to the file that db already has open. fill must leave the
  // transaction open, since the COMMIT here ends it and makes all its rows visible to db at once.
  void bulk(const std::function<void(sqlite3*)>& fill) {
    sqlite3* raw = nullptr;
    sqlite3_open(path.toUtf8().constData(), &raw);
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    fill(raw);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
};

void insert(sqlite3* raw, const char* sql, const std::vector<std::string>& values) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr);
  for (size_t i = 0; i < values.size(); ++i) {
    // Parameters count from 1, hence the + 1. Every value is bound as text, numbers too, and
    // SQLITE_TRANSIENT has SQLite take its own copy.
    sqlite3_bind_text(stmt, static_cast<int>(i) + 1, values[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
}

// Adds 58-byte pieces until the text has at least 2,000 bytes, so it ends slightly above that: for
// i = 7 the 10-byte opening and 35 pieces give 2,040.
std::string paragraph(int i) {
  std::string text = "Answer " + std::to_string(i) + ": ";
  while (text.size() < 2000) text += "some **Markdown** text with a [link](https://example.com) ";
  return text;
}

void BM_messages_of_1000_message_chat(benchmark::State& state) {
  BenchStore store;
  const QString chat_id = store.db->create_chat(store.user_id, "gpt-5.4-mini", true);
  store.bulk([&](sqlite3* raw) {
    for (int i = 1; i <= 1000; ++i) {
      const std::string content = paragraph(i);
      // Odd numbers are questions and even ones answers, 500 of each. An answer's content is also
      // placed inside a JSON string as it stands, which works only because paragraph yields no
      // quotes, backslashes or line breaks.
      const bool assistant = i % 2 == 0;
      insert(raw,
             "INSERT INTO messages(id, chat_id, role, content, variants_json, active_variant, "
             "model, sources_json, sequence, created_at) VALUES(?, ?, ?, ?, ?, 0, 'm', ?, ?, "
             "'2024-01-01T00:00:00+00:00')",
             {"msg-" + std::to_string(i), chat_id.toStdString(), assistant ? "assistant" : "user",
              content, assistant ? "[\"" + content + "\"]" : "[]",
              assistant ? R"([{"title": "Example", "url": "https://example.com"}])" : "[]",
              std::to_string(i)});
    }
  });
  for (auto _ : state) {
    auto rows = store.db->messages(chat_id);
    benchmark::DoNotOptimize(rows);
    // insert reports no errors, so this count is what shows that the setup stored the whole
    // conversation.
    if (rows.size() != 1000) state.SkipWithError("wrong row count");
  }
}
BENCHMARK(BM_messages_of_1000_message_chat)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_chats_search_over_10000(benchmark::State& state) {
  BenchStore store;
  store.bulk([&](sqlite3* raw) {
    for (int i = 0; i < 10000; ++i) {
      char stamp[40];
      // For i = 3725 this gives day 2, hour 14, minute 5 and second 5. Stamps do not rise steadily
      // with i and they repeat: i = 0 and i = 1440 both give midnight on day 1.
      std::snprintf(stamp, sizeof stamp, "2024-01-%02dT%02d:%02d:%02d+00:00", 1 + i / 3600 % 28,
                    i / 60 % 24, i % 60, i % 60);
      // Every tenth title holds "report", 1,000 in all. Every fiftieth chat is pinned, 200 in all,
      // and each of those is also a report.
      insert(raw,
             "INSERT INTO chats(id, user_id, title, pinned, model, web_search, response_length, "
             "created_at, updated_at) VALUES(?, ?, ?, ?, 'm', 1, 'balanced', ?, ?)",
             {"chat-" + std::to_string(i), std::to_string(store.user_id),
              (i % 10 == 0 ? "Quarterly report " : "Holiday plans ") + std::to_string(i),
              i % 50 == 0 ? "1" : "0", stamp, stamp});
    }
  });
  // Arg(1) times the search that matches those 1,000 titles; Arg(0) passes an empty search text
  // over the same rows.
  const QString search = state.range(0) ? "report" : "";
  for (auto _ : state) {
    auto rows = store.db->chats(store.user_id, search);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_chats_search_over_10000)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_add_message(benchmark::State& state) {
  BenchStore store;
  const QString chat_id = store.db->create_chat(store.user_id, "gpt-5.4-mini", true);
  const QString content = QString::fromStdString(paragraph(1));
  const QJsonArray sources{QJsonObject{{"title", "Example"}, {"url", "https://example.com"}}};
  for (auto _ : state) {
    // Each pass appends to the same chat, so it grows while it is measured and later passes work
    // on a longer conversation than the first.
    benchmark::DoNotOptimize(store.db->add_message(chat_id, "assistant", content, "m", sources));
  }
}
BENCHMARK(BM_add_message)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_hash_secret(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pellora::client::hash_secret("correct horse"));
}
BENCHMARK(BM_hash_secret)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_raw_openssl_pbkdf2(benchmark::State& state) {
  const unsigned char salt[16] = {1, 2, 3};
  unsigned char out[32];
  for (auto _ : state) {
    // 13 is the length of the password in bytes. The round count is written out here, so the
    // comparison with BM_hash_secret holds only while hash_secret uses the same one.
    PKCS5_PBKDF2_HMAC("correct horse", 13, salt, sizeof salt, 240000, EVP_sha256(), 32, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_raw_openssl_pbkdf2)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
