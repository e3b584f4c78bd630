#pragma once
// One running Pellora per data folder. The first start holds a lock file in the data folder and
// listens on a local socket named after the folder; a second start asks that socket to raise the
// running window and ends. A lock left by a run that crashed (its process is gone) is taken over.
// GUI thread (or the one thread of a QCoreApplication); needs a running event loop to answer.
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

namespace pellora::client {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Claim {
    first,         // this process holds the folder now
    raised_other,  // another process holds it and was asked to show its window
    other_silent,  // another process holds it but did not answer
  };

  explicit SingleInstance(const QString& data_dir, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Takes the folder, or asks the process that holds it to show itself. `answer_wait_ms`
  // bounds the wait for the other process's answer.
  Claim claim(int answer_wait_ms = 3000);

  QString lock_path() const { return _lock_path; }
  // The local socket's name for a data folder (the same for every spelling of the folder).
  static QString socket_name(const QString& data_dir);

 signals:
  // A later start asked this one to show its window.
  void activation_requested();

 private:
  void _listen();

  QString _data_dir;
  QString _lock_path;
  std::unique_ptr<QLockFile> _lock;
  QLocalServer* _server = nullptr;
};

// The sentence a second start shows when the running one does not answer.
inline constexpr const char* ALREADY_OPEN_MESSAGE =
    "Pellora is already open with this data folder. Switch to its window, or close it first.";

}  // namespace pellora::client
