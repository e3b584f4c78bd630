#pragma once
// Runs a request worker to its end on the test's main thread and records, in order, every signal
// that reached the main thread as a queued call.
#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTimer>
#include <functional>

#include "client/core/request_workers.h"

namespace pellora::test_support {

inline QCoreApplication& core_application() {
  static int argc = 1;
  static char name[] = "worker_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                              : new QCoreApplication(argc, argv);
  return *app;
}

struct WorkerLog {
  QStringList events;  // "start:<model>", "delta:<text>", "completed", "failed", "finished"
  QStringList deltas;
  QString model;
  QJsonObject completion;
  QString failure;
  int completed = 0;
  int failed = 0;
  bool finished = false;
  bool hung = false;  // the safety limit passed before finished()

  int terminals() const { return completed + failed; }
  QString text() const { return deltas.join(QString()); }
  // Exactly one terminal signal, and it came last before finished().
  bool one_terminal_last() const {
    return terminals() == 1 && finished && events.size() >= 2 &&
           (events[events.size() - 2] == "completed" || events[events.size() - 2] == "failed") &&
           events.back() == "finished";
  }
  bool stopped() const {
    return completed == 1 && failed == 0 && completion == client::stop_result();
  }
};

inline void run_until_finished(QThread& worker, WorkerLog& log, std::chrono::milliseconds limit) {
  QEventLoop loop;
  QObject::connect(&worker, &QThread::finished, &loop, [&] {
    log.events << "finished";
    log.finished = true;
    loop.quit();
  });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
    log.hung = true;
    loop.quit();
  });
  guard.start(limit);
  worker.start();
  loop.exec();
  worker.wait();
  QCoreApplication::processEvents();  // anything still queued would be a signal after finished
}

// The two terminal signals, as both workers report them.
inline auto records_completion(WorkerLog& log) {
  return [&log](const QJsonObject& result) {
    log.events << "completed";
    ++log.completed;
    log.completion = result;
  };
}
inline auto records_failure(WorkerLog& log) {
  return [&log](const QString& message) {
    log.events << "failed";
    ++log.failed;
    log.failure = message;
  };
}

// on_delta runs on the main thread for each delta (a test may stop the worker there).
inline WorkerLog run_stream(client::StreamRequestThread& worker,
                            std::function<void(client::StreamRequestThread&)> on_delta = {},
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  core_application();
  WorkerLog log;
  QObject context;
  QObject::connect(&worker, &client::StreamRequestThread::started_stream, &context,
                   [&](const QString& model) {
                     log.events << "start:" + model;
                     log.model = model;
                   });
  QObject::connect(&worker, &client::StreamRequestThread::delta, &context,
                   [&](const QString& text) {
                     log.events << "delta:" + text.left(40);
                     log.deltas << text;
                     if (on_delta) on_delta(worker);
                   });
  QObject::connect(&worker, &client::StreamRequestThread::completed, &context,
                   records_completion(log));
  QObject::connect(&worker, &client::StreamRequestThread::failed, &context, records_failure(log));
  run_until_finished(worker, log, limit);
  return log;
}

inline WorkerLog run_json(client::JsonRequestThread& worker,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  core_application();
  WorkerLog log;
  QObject context;
  QObject::connect(&worker, &client::JsonRequestThread::succeeded, &context,
                   records_completion(log));
  QObject::connect(&worker, &client::JsonRequestThread::failed, &context, records_failure(log));
  run_until_finished(worker, log, limit);
  return log;
}

}  // namespace pellora::test_support
