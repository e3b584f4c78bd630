#include "client/core/message_search_worker.h"

#include <QMetaObject>

#include "client/core/database.h"

namespace pellora::client {

MessageSearchWorker::MessageSearchWorker(QString db_path, qint64 user_id, QObject* receiver,
                                         Done done)
    : _db_path(std::move(db_path)), _user_id(user_id), _receiver(receiver), _done(std::move(done)) {
  _thread.setObjectName(QStringLiteral("message-search"));
  _context = new QObject;
  _context->moveToThread(&_thread);
  _thread.start();
}

MessageSearchWorker::~MessageSearchWorker() {
  _latest.store(~quint64(0));  // nothing queued starts any more
  if (Database* store = _open_store.load()) {
    _interrupts.fetch_add(1);
    store->interrupt();  // nor does a running one hold the window's closing
  }
  _thread.quit();
  _thread.wait();
  delete _context;
  _store.reset();  // the thread has ended: no search uses the connection now
}

void MessageSearchWorker::search(quint64 number, const QString& text) {
  _latest.store(number);
  const quint64 running = _running.load();
  if (Database* store = _open_store.load(); store && running != 0 && running < number) {
    _interrupts.fetch_add(1);
    store->interrupt();
  }
  QMetaObject::invokeMethod(
      _context, [this, number, text] { _run(number, text); }, Qt::QueuedConnection);
}

void MessageSearchWorker::_run(quint64 number, const QString& text) {
  if (_latest.load() != number) return;  // overtaken before it started
  std::vector<MessageMatch> matches;
  bool failed = false;
  for (;;) {
    const quint64 interrupts = _interrupts.load();
    _running.store(number);
    failed = false;
    QString detail;
    try {
      if (!_store) {
        _store = std::make_unique<Database>(_db_path);
        _open_store.store(_store.get());
      }
      matches = _store->search_messages(_user_id, text);
    } catch (const StoreError& error) {
      failed = true;
      detail = QString::fromUtf8(error.what());
    }
    _running.store(0);
    if (failed && _interrupts.load() != interrupts) {
      // Stopped for a newer search, which follows; or, in a race, stopped although it is still
      // the newest: then it runs again.
      if (_latest.load() != number) return;
      continue;
    }
    // The title matches stay listed; a failing message search must not take the list with it.
    if (failed) qWarning("Message search failed: %s", qPrintable(detail));
    break;
  }
  QMetaObject::invokeMethod(
      _receiver,
      [done = _done, number, text, matches = std::move(matches), failed] {
        done(number, text, matches, failed);
      },
      Qt::QueuedConnection);
}

}  // namespace pellora::client
