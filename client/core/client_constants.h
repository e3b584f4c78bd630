#pragma once
// The desktop client's constants. APP_NAME, APP_VERSION and SECURITY_QUESTIONS are fixed; the
// values that come from the environment and the file system (backend URL, access token, data
// folder, database file, icon) are fixed once by init_client_constants(), which the launcher
// calls before the backend reads its .env file, so that file never feeds the client. A value
// read before init_client_constants() runs triggers that initialisation itself (tests that
// build windows directly need no set-up). Read them on any thread after initialisation.
#include <QString>
#include <QStringList>

namespace pellora::client {

inline constexpr char APP_NAME[] = "Pellora";
inline constexpr char APP_VERSION[] = "1.3.5-prototype";
// Offered in this order on the create-account page, the first preselected.
inline const QStringList SECURITY_QUESTIONS = {
    QStringLiteral("What was the name of your first pet?"),
    QStringLiteral("What city were you born in?"),
    QStringLiteral("What is your favorite childhood book?"),
    QStringLiteral("What was the name of your first school?"),
};
// Used when PELLORA_BACKEND_URL is not set.
inline constexpr char LOOPBACK_BACKEND_URL[] = "http://127.0.0.1:8000";

// The start-up values, as computed from the environment and the resource folder.
struct ClientStartupValues {
  QString default_backend_url;   // PELLORA_BACKEND_URL without trailing "/", or the loopback URL
  QString default_access_token;  // PELLORA_ACCESS_TOKEN as is, empty when unset
  QString data_dir;              // app_data_dir(): created when missing
  QString db_path;               // data_dir/pellora.db
  QString icon_path;             // pellora_icon.ico, else pellora_icon.svg (may not exist)
};

// Reads the environment, creates the data folder and finds the icon; stores the result for
// the accessors below. Calling it again recomputes (tests change the environment).
// Throws std::runtime_error (a user sentence) when the data folder cannot be created.
const ClientStartupValues& init_client_constants();

// The accessors; each initialises on first use when init_client_constants() was not called.
const QString& DEFAULT_BACKEND_URL();
const QString& DEFAULT_ACCESS_TOKEN();
const QString& DATA_DIR();
const QString& DB_PATH();
const QString& ICON_PATH();

// The backend URL default from a PELLORA_BACKEND_URL value (null QString = unset).
QString default_backend_url_from(const QString& env_value);

// The application's resource folder: the source tree's resources/ folder when the client runs
// from an unpacked program tree, else <executable dir>/../share/pellora (an installed build).
QString resource_dir();
// resource_path(name): resource folder/name when it exists; in an installed build then the
// executable's folder/name when that exists; else the (missing) resource folder path. Callers
// test for existence.
QString resource_path(const QString& name);
// The same lookup against given folders (tests); an empty exe_dir skips the second step.
QString resource_path_in(const QString& resource_folder, const QString& exe_dir,
                         const QString& name);
// The icon lookup: pellora_icon.ico when it exists, else pellora_icon.svg (which may not exist).
QString icon_path_in(const QString& resource_folder, const QString& exe_dir);

}  // namespace pellora::client
