/*
 * Builds the URL and headers of a backend request from the values passed in, keeping no state
 * between calls.
 */
#include "client/core/backend_request.h"

#include "client/core/client_constants.h"

namespace pellora::client {

QString user_agent() {
  return QStringLiteral("Pellora/") + QLatin1StringView(APP_VERSION);
}

QString _backend_url(const QString& backend_url, QStringView path) {
  // Only the view is shortened, not the caller's string. A base ending in "//" joined to
  // "/chat/stream" has a single slash between them.
  QStringView base(backend_url);
  while (base.endsWith(u'/')) base.chop(1);
  return base.toString() + path.toString();
}

HeaderMap _headers(const QString& backend_token) {
  HeaderMap headers{
      {QStringLiteral("Accept"), QStringLiteral("application/json")},
      {QStringLiteral("Content-Type"), QStringLiteral("application/json")},
      {QStringLiteral("User-Agent"), user_agent()},
  };
  const QString token = backend_token.trimmed();
  if (!token.isEmpty()) headers.insert(QStringLiteral("X-Pellora-Token"), token);
  return headers;
}

}  // namespace pellora::client
