#pragma once
// Writes a store the size of a heavy user's history: one remembered account, many chats with
// realistic titles, questions and long answers rich in code (fenced blocks in several languages,
// tables), optionally one very long chat. The schema and the account come from the real store
// code; the rows go in as one bulk transaction, then the store's own schema step builds the
// search index. Everything is drawn from a fixed seed, so the same options give the same rows.
// The command line (history_store_generator) is described in bench/README.md.
#include <QString>
#include <cstdint>

namespace pellora::bench {

struct HistoryStoreOptions {
  QString path;             // the file to write (replaced when it exists)
  int chats = 1000;         // chats in all, the big chat included
  qint64 messages = 100000; // messages in all, the big chat's included
  qint64 big_chat = 0;      // messages of the one long chat (0: none)
  std::uint32_t seed = 1;
  // Leave the file as a version from before the search index wrote it: that version's tables,
  // no index, no later columns.
  bool pre_index = false;
  QString email = QStringLiteral("bench@example.com");
  QString password = QStringLiteral("password123");
};

struct HistoryStoreSummary {
  qint64 account_id = 0;
  int chats = 0;
  qint64 messages = 0;
  qint64 text_bytes = 0;  // UTF-8 bytes of every message's content
  QString big_chat_id;    // empty when there is none
  double write_seconds = 0;
  double index_seconds = 0;  // the schema step on the written file (0 for a pre-index file)
};

// Writes the store; throws std::runtime_error (or the store's StoreError) on failure.
HistoryStoreSummary write_history_store(const HistoryStoreOptions& options);

}  // namespace pellora::bench
