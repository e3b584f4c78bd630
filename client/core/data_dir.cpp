#include "client/core/data_dir.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTimeZone>

#include "client/core/store_error.h"

namespace pellora::client {

QString utc_now() {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  return now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("+00:00");
}

namespace {

QString expand_home(const QString& path) {
  if (path == QLatin1String("~")) return QDir::homePath();
  if (path.startsWith(QLatin1String("~/")) || path.startsWith(QLatin1String("~\\"))) {
    return QDir::homePath() + path.mid(1);
  }
  return path;
}

QString chosen_folder() {
  const QString from_env = qEnvironmentVariable("PELLORA_DATA_DIR").trimmed();
  if (!from_env.isEmpty()) {
    // Not cleaned here: "link/.." must mean the parent of the link's target, as the file system
    // sees it, so ".." is left to the links being resolved once the folder exists.
    return QDir::current().absoluteFilePath(expand_home(from_env));
  }
#ifdef Q_OS_WIN
  const QString appdata = qEnvironmentVariable("APPDATA");
  const QString base = appdata.isEmpty() ? QDir::homePath() : appdata;
  return QDir(base).filePath(QStringLiteral("Pellora"));
#else
  return QDir(QDir::homePath()).filePath(QStringLiteral(".pellora"));
#endif
}

}  // namespace

QString app_data_dir() {
  const QString folder = chosen_folder();
  if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
    throw StoreError(QStringLiteral("The data folder %1 could not be created.").arg(folder));
  }
  // Resolve symbolic links now that every part of the path exists.
  const QString canonical = QFileInfo(folder).canonicalFilePath();
  return canonical.isEmpty() ? folder : canonical;
}

QString db_path_in(const QString& data_dir) {
  return QDir(data_dir).filePath(QStringLiteral("pellora.db"));
}

}  // namespace pellora::client
