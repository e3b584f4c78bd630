#pragma once
// Fills the message search index of a store written before the index existed, in the background:
// its own thread and its own SQLite connection, in batches of messages (in rowid order), each
// batch and the progress mark in one transaction. The store stays usable and consistent at every
// point: the index triggers leave the rows still waiting to the builder (database_search.cpp),
// so every message is in the index exactly once when the build is done, and a build cut short
// (quitting, a killed process) resumes from the last committed batch on the next start.
// A write of the store's own that waits for the write gate (store_write_gate.h) makes the
// running batch give way: it is rolled back and done again, smaller, right after that write.
//
// Signals are emitted on the builder's thread and reach receivers on other threads queued.
// Destroying the builder (or stop()) interrupts the running batch and waits for the thread.
#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

struct sqlite3;

namespace pellora::client {

// The settings rows of a build still running: messages with rowid in (done, end] are not in the
// index yet; both rows go when the last batch is in.
inline constexpr const char* MESSAGE_INDEX_DONE_KEY = "message_index_done";
inline constexpr const char* MESSAGE_INDEX_END_KEY = "message_index_end";

class MessageIndexBuilder : public QObject {
  Q_OBJECT
 public:
  explicit MessageIndexBuilder(QString db_path, QObject* parent = nullptr);
  ~MessageIndexBuilder() override;
  MessageIndexBuilder(const MessageIndexBuilder&) = delete;
  MessageIndexBuilder& operator=(const MessageIndexBuilder&) = delete;

  // Messages per batch; 0 (the default) sizes batches to about BATCH_TARGET each. Before start().
  void set_batch_rows(int rows) { _fixed_batch_rows = rows; }
  // Starts the thread (once).
  void start();
  // Interrupts the running batch (rolled back) and waits for the thread; the next start resumes.
  void stop();
  // Waits up to `limit` for the build to end (done, failed or stopped); true when it is done.
  bool wait(std::chrono::milliseconds limit);

  bool ready() const { return _ready.load(); }
  int percent() const { return _percent.load(); }

  // How long one batch transaction aims to take, and the pause after it, so the machine stays
  // responsive and a waiting writer of the store's own gets the gate first.
  static constexpr std::chrono::milliseconds BATCH_TARGET{40};
  static constexpr std::chrono::milliseconds BATCH_PAUSE{2};

 signals:
  // The share of messages in the index, 0-100, when it changed.
  void progressed(int percent);
  // Every message is in the index.
  void finished();
  // The build stopped on a store failure (detail for the log); the next start tries again.
  void failed(const QString& detail);

 private:
  void _run();
  // One batch in its own transaction; false when nothing is left.
  bool _batch(int rows, int& written);
  void _end(bool done);

  QString _path;
  std::thread _thread;
  std::atomic<bool> _stop{false};
  std::atomic<bool> _ready{false};
  std::atomic<int> _percent{0};
  int _fixed_batch_rows = 0;
  std::mutex _state;  // guards _db for sqlite3_interrupt and _ended
  std::condition_variable _ended_changed;
  bool _ended = false;
  sqlite3* _db = nullptr;
};

}  // namespace pellora::client
