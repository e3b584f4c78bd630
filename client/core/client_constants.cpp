/*
 * Computes the start-up values in one go, keeps them in a single process-wide slot and hands out
 * references into it. The accessors go through values(), which returns the stored set or has
 * init_client_constants() build it. File lookups try the resource folder first and, outside the
 * program tree, the executable's folder second. The lock covers the slot, not strings read later
 * through a returned reference, so recompute only while no other thread is reading.
 */
#include "client/core/client_constants.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QtGlobal>
#include <filesystem>
#include <optional>
#include <system_error>

#include "client/core/data_dir.h"

namespace pellora::client {
namespace {

// A function-local static is built on first use, so the lock works even when another file's static
// initialiser asks for a value.
QMutex& values_lock() {
  static QMutex lock;
  return lock;
}

std::optional<ClientStartupValues>& stored_values() {
  static std::optional<ClientStartupValues> values;
  return values;
}

const ClientStartupValues& values() {
  {
    // The inner block gives the lock back before init_client_constants() takes it; this QMutex is
    // not recursive, so holding it across that call would deadlock. Two threads arriving together
    // may both compute, and the later result replaces the earlier.
    QMutexLocker locker(&values_lock());
    if (stored_values()) return *stored_values();
  }
  return init_client_constants();
}

// The resources of the program tree this was built from.
QString source_tree_resource_dir() {
  return QDir::cleanPath(QString::fromUtf8(PELLORA_SOURCE_DIR) + QStringLiteral("/resources"));
}

bool running_from_program_tree() {
  return QFileInfo(source_tree_resource_dir()).isDir();
}

QString executable_dir() {
  std::error_code error;
  // The link names the running binary whatever the working directory is. When it cannot be read,
  // the empty result makes resource_path_in() skip its second step.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return QString::fromStdString(exe.parent_path().string());
}

}  // namespace

QString default_backend_url_from(const QString& env_value) {
  if (env_value.isNull()) return QString::fromLatin1(LOOPBACK_BACKEND_URL);
  QString url = env_value;
  while (url.endsWith(QLatin1Char('/'))) url.chop(1);
  // A variable set to nothing (or only slashes) would leave every request without an address.
  if (url.isEmpty()) return QString::fromLatin1(LOOPBACK_BACKEND_URL);
  return url;
}

QString resource_dir() {
  if (running_from_program_tree()) return source_tree_resource_dir();
  const QString exe_dir = executable_dir();
  return QDir::cleanPath(exe_dir + QStringLiteral("/../share/pellora"));
}

QString resource_path_in(const QString& resource_folder, const QString& exe_dir,
                         const QString& name) {
  const QString own = QDir(resource_folder).filePath(name);
  if (QFileInfo::exists(own)) return own;
  if (!exe_dir.isEmpty()) {
    const QString beside = QDir(exe_dir).filePath(name);
    if (QFileInfo::exists(beside)) return beside;
  }
  return own;
}

QString resource_path(const QString& name) {
  // Only an installed build looks beside the executable: a build tree's folder holds no resources.
  const QString exe_dir = running_from_program_tree() ? QString() : executable_dir();
  return resource_path_in(resource_dir(), exe_dir, name);
}

QString icon_path_in(const QString& resource_folder, const QString& exe_dir) {
  const QString ico =
      resource_path_in(resource_folder, exe_dir, QStringLiteral("pellora_icon.ico"));
  // The .ico is looked for in both folders before the .svg is considered, so an .ico beside the
  // executable wins over an .svg in the resource folder.
  if (QFileInfo::exists(ico)) return ico;
  return resource_path_in(resource_folder, exe_dir, QStringLiteral("pellora_icon.svg"));
}

const ClientStartupValues& init_client_constants() {
  ClientStartupValues fresh;
  fresh.default_backend_url = default_backend_url_from(
      qEnvironmentVariableIsSet("PELLORA_BACKEND_URL") ? qEnvironmentVariable("PELLORA_BACKEND_URL")
                                                       : QString());
  fresh.default_access_token = qEnvironmentVariable("PELLORA_ACCESS_TOKEN");
  fresh.data_dir = app_data_dir();
  fresh.db_path = db_path_in(fresh.data_dir);
  const QString exe_dir = running_from_program_tree() ? QString() : executable_dir();
  fresh.icon_path = icon_path_in(resource_dir(), exe_dir);

  QMutexLocker locker(&values_lock());
  // Replaced as a whole under the lock; an exception from app_data_dir() above leaves the earlier
  // values in place.
  stored_values() = std::move(fresh);
  return *stored_values();
}

const QString& DEFAULT_BACKEND_URL() {
  return values().default_backend_url;
}
const QString& DEFAULT_ACCESS_TOKEN() {
  return values().default_access_token;
}
const QString& DATA_DIR() {
  return values().data_dir;
}
const QString& DB_PATH() {
  return values().db_path;
}
const QString& ICON_PATH() {
  return values().icon_path;
}

}  // namespace pellora::client
