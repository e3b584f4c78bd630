#pragma once
// How the main window addresses the backend: the URL of a route and the headers of every
// exchange, built afresh from the settings map's "backend_url" and "backend_token" each time a
// worker is created, so a saved change applies to every later exchange.
#include <QMap>
#include <QString>
#include <QStringView>

namespace pellora::client {

// Request headers, name to value.
using HeaderMap = QMap<QString, QString>;

// "Pellora/1.3.5-prototype".
QString user_agent();

// The backend URL with every trailing "/" removed, followed by path (which begins with "/").
QString _backend_url(const QString& backend_url, QStringView path);

// "Accept", "Content-Type", "User-Agent", and "X-Pellora-Token" (the token trimmed) only when
// the trimmed token is not empty.
HeaderMap _headers(const QString& backend_token);

}  // namespace pellora::client
