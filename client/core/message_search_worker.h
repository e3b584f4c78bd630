#pragma once
// Message search off the GUI thread: a thread of its own with its own connection to the store
// file, so a search over a large history never holds the window. Searches are numbered; one
// overtaken by a newer number is skipped before it starts, and stopped while it runs.
#include <QObject>
#include <QString>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "client/core/message_search.h"

namespace pellora::client {

class Database;

class MessageSearchWorker {
 public:
  // What a finished search hands back, on the thread of `receiver` (number, text, matches,
  // and whether the store failed: the matches are then empty).
  using Done = std::function<void(quint64 number, const QString& text,
                                  const std::vector<MessageMatch>& matches, bool failed)>;

  // The connection is opened on the worker thread at the first search.
  MessageSearchWorker(QString db_path, qint64 user_id, QObject* receiver, Done done);
  // Waits for a running search to end.
  ~MessageSearchWorker();
  MessageSearchWorker(const MessageSearchWorker&) = delete;
  MessageSearchWorker& operator=(const MessageSearchWorker&) = delete;

  // Queues search number `number` (increasing) for `text`; searches with a smaller number that
  // have not started are skipped.
  void search(quint64 number, const QString& text);

 private:
  void _run(quint64 number, const QString& text);

  QString _db_path;
  qint64 _user_id = 0;
  QObject* _receiver = nullptr;
  Done _done;
  std::atomic<quint64> _latest{0};
  std::atomic<quint64> _running{0};            // the number of the search running now; 0: none
  std::atomic<quint64> _interrupts{0};         // how often a running search was stopped
  std::atomic<Database*> _open_store{nullptr};  // _store once open, for interrupt()
  QThread _thread;
  QObject* _context = nullptr;  // lives on _thread; queued calls run there
  std::unique_ptr<Database> _store;  // used on _thread only
};

}  // namespace pellora::client
