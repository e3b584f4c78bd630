#include "client/core/credential_store.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QThread>
#include <cstdio>
#include <future>

namespace pellora::client {

namespace {

enum class Op { Read, Write, Remove };

struct JobResult {
  QKeychain::Error error = QKeychain::NoError;
  QString error_text;
  QString value;
};

// The outcome of one job, filled on the helper thread; shared so a job that outlives a timed-out
// caller still has somewhere to report.
using ResultPromise = std::shared_ptr<std::promise<JobResult>>;

}  // namespace

// The helper thread with its own event loop; QtKeychain jobs are created, run and deleted there.
// QtKeychain queues every job through one process-wide executor object that belongs to the
// thread of the first job, so all stores share this one thread for the life of the application.
struct CredentialStore::Worker {
  QThread thread;
  QObject* context = nullptr;  // lives on thread; jobs are posted to it

  Worker() {
    thread.setObjectName(QStringLiteral("PelloraCredentials"));
    context = new QObject;
    context->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, context, &QObject::deleteLater);
    thread.start();
  }
  ~Worker() {
    thread.quit();
    // A job stuck inside the platform service must not hold up the exit for long.
    if (!thread.wait(3000)) {
      thread.terminate();
      thread.wait(500);
    }
  }

  // The shared worker, started on first use and stopped when the application object goes.
  static Worker& shared() {
    static std::mutex lock;
    static Worker* worker = nullptr;
    std::lock_guard guard(lock);
    if (!worker) {
      worker = new Worker;
      qAddPostRoutine([] {
        std::lock_guard inner(lock);
        delete worker;
        worker = nullptr;
      });
    }
    return *worker;
  }

  std::future<JobResult> post(Op op, const QString& service, const QString& account,
                              const QString& value) {
    auto promise = std::make_shared<std::promise<JobResult>>();
    auto future = promise->get_future();
    QMetaObject::invokeMethod(
        context,
        [promise, op, service, account, value]() {
          QKeychain::Job* job = nullptr;
          switch (op) {
            case Op::Read:
              job = new QKeychain::ReadPasswordJob(service);
              break;
            case Op::Write: {
              auto* write = new QKeychain::WritePasswordJob(service);
              write->setTextData(value);
              job = write;
              break;
            }
            case Op::Remove:
              job = new QKeychain::DeletePasswordJob(service);
              break;
          }
          job->setAutoDelete(false);
          job->setInsecureFallback(false);
          job->setKey(account);
          QObject::connect(job, &QKeychain::Job::finished, job, [promise, op](QKeychain::Job* j) {
            JobResult result;
            result.error = j->error();
            result.error_text = j->errorString();
            if (op == Op::Read && result.error == QKeychain::NoError) {
              result.value = static_cast<QKeychain::ReadPasswordJob*>(j)->textData();
            }
            promise->set_value(std::move(result));
            j->deleteLater();
          });
          job->start();
        },
        Qt::QueuedConnection);
    return future;
  }
};

CredentialStore::CredentialStore(QString service, QString account,
                                 std::chrono::milliseconds timeout)
    : _service(std::move(service)), _account(std::move(account)), _timeout(timeout) {}

CredentialStore::~CredentialStore() = default;

bool CredentialStore::available() const {
  std::lock_guard guard(_lock);
  return _available;
}

void CredentialStore::_give_up(const QString& reason) {
  // Called under _lock. The warning never carries the secret, only why the store was refused.
  if (!_available) return;
  _available = false;
  std::fprintf(stderr,
               "Pellora: the system credential store is not available (%s); the backend access "
               "token is kept in memory for this session only.\n",
               reason.toLocal8Bit().constData());
  std::fflush(stderr);
}

namespace {

bool counts_as_unavailable(QKeychain::Error error) {
  return error != QKeychain::NoError && error != QKeychain::EntryNotFound;
}

}  // namespace

std::optional<QString> CredentialStore::read() {
  std::lock_guard guard(_lock);
  if (_available && !QCoreApplication::instance())
    _give_up(QStringLiteral("no application object"));
  if (!_available) return _memory;
  auto future = Worker::shared().post(Op::Read, _service, _account, {});
  if (future.wait_for(_timeout) != std::future_status::ready) {
    _give_up(QStringLiteral("no answer in time"));
    return _memory;
  }
  const JobResult result = future.get();
  if (result.error == QKeychain::NoError) return result.value;
  if (result.error == QKeychain::EntryNotFound) return std::nullopt;
  _give_up(result.error_text);
  return _memory;
}

bool CredentialStore::write(const QString& value) {
  std::lock_guard guard(_lock);
  if (_available && !QCoreApplication::instance())
    _give_up(QStringLiteral("no application object"));
  if (_available) {
    auto future = Worker::shared().post(Op::Write, _service, _account, value);
    if (future.wait_for(_timeout) != std::future_status::ready) {
      _give_up(QStringLiteral("no answer in time"));
    } else {
      const JobResult result = future.get();
      if (result.error == QKeychain::NoError) return true;
      _give_up(result.error_text);
    }
  }
  _memory = value;
  return false;
}

bool CredentialStore::remove() {
  std::lock_guard guard(_lock);
  _memory.reset();
  if (_available && !QCoreApplication::instance())
    _give_up(QStringLiteral("no application object"));
  if (!_available) return false;
  auto future = Worker::shared().post(Op::Remove, _service, _account, {});
  if (future.wait_for(_timeout) != std::future_status::ready) {
    _give_up(QStringLiteral("no answer in time"));
    return false;
  }
  const JobResult result = future.get();
  if (!counts_as_unavailable(result.error)) return true;
  _give_up(result.error_text);
  return false;
}

}  // namespace pellora::client
