#pragma once
// Timestamps and the client's data folder.
#include <QString>

namespace pellora::client {

// The current UTC time as YYYY-MM-DDTHH:MM:SS+00:00 (seconds, never "Z"), so text order is time
// order.
QString utc_now();

// The data folder, created with its parents when missing: PELLORA_DATA_DIR (trimmed; "~"
// expanded, made absolute, links resolved) when not blank, else %APPDATA%/Pellora on Windows
// (the home folder when APPDATA is unset), else ~/.pellora. Throws StoreError when the
// folder cannot be created (see database.h).
QString app_data_dir();

// The database file "pellora.db" inside data_dir.
QString db_path_in(const QString& data_dir);

}  // namespace pellora::client
