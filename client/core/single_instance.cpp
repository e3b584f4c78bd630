/*
 * Decides which process holds a data folder and lets a later start reach it. claim() tries the
 * lock file first: the winner goes on to _listen() and owns the socket, while the loser becomes a
 * client of the same socket name, which both sides derive through socket_name(). They exchange one
 * line each way, and the holder then emits activation_requested(). The lock has to come before the
 * socket, because holding it is what entitles a process to clear and reopen the name.
 */
#include "client/core/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

namespace pellora::client {
namespace {

constexpr char RAISE_REQUEST[] = "raise\n";
constexpr char RAISE_ANSWER[] = "ok\n";

}  // namespace

SingleInstance::SingleInstance(const QString& data_dir, QObject* parent)
    : QObject(parent),
      _data_dir(data_dir),
      _lock_path(QDir(data_dir).filePath(QStringLiteral("pellora.lock"))) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::socket_name(const QString& data_dir) {
  const QFileInfo info(data_dir);
  // canonicalFilePath() is empty for a path that does not exist, so the absolute path stands in
  // for it.
  const QString canonical = info.canonicalFilePath().isEmpty() ? info.absoluteFilePath()
                                                               : info.canonicalFilePath();
  // The first 16 hex digits of the hash keep the name short and free of path separators.
  const QByteArray digest =
      QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  return QStringLiteral("pellora-%1").arg(QString::fromLatin1(digest));
}

SingleInstance::Claim SingleInstance::claim(int answer_wait_ms) {
  _lock = std::make_unique<QLockFile>(_lock_path);
  // Only a lock whose process is gone is stale; a long-running Pellora keeps its lock.
  _lock->setStaleLockTime(0);
  if (_lock->tryLock(0)) {
    _listen();
    return Claim::first;
  }
  _lock.reset();
  QLocalSocket socket;
  socket.connectToServer(socket_name(_data_dir));
  if (!socket.waitForConnected(answer_wait_ms)) return Claim::other_silent;
  socket.write(RAISE_REQUEST);
  if (!socket.waitForBytesWritten(answer_wait_ms)) return Claim::other_silent;
  QByteArray answer;
  // The answer may arrive in pieces. Each wait gets the full time anew, and a timeout or a closed
  // connection ends the loop with whatever has come.
  while (!answer.contains('\n') && socket.waitForReadyRead(answer_wait_ms)) {
    answer += socket.readAll();
  }
  return answer == RAISE_ANSWER ? Claim::raised_other : Claim::other_silent;
}

void SingleInstance::_listen() {
  const QString name = socket_name(_data_dir);
  // A socket file left by a crashed run would refuse the name; the lock says it is ours now.
  QLocalServer::removeServer(name);
  _server = new QLocalServer(this);
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!_server->listen(name)) return;  // later starts then say Pellora is already open
  connect(_server, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = _server->nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        // A partial line stays in the socket's buffer until a later readyRead completes it.
        if (!peer->canReadLine()) return;
        const QByteArray line = peer->readLine();
        if (line == RAISE_REQUEST) {
          peer->write(RAISE_ANSWER);
          // Flushed before the signal, so a slow slot does not keep the other start waiting.
          peer->flush();
          emit activation_requested();
        }
        peer->disconnectFromServer();
      });
    }
  });
}

}  // namespace pellora::client
