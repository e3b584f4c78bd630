/*
 * Builds the what() text once, at construction: "Cannot save" with detail "disk full" gives
 * "Cannot save (disk full)", while message() stays "Cannot save".
 */
#include "client/core/store_error.h"

namespace pellora::client {

StoreError::StoreError(const QString& message, const QString& detail)
    : std::runtime_error((detail.isEmpty()
                              ? message
                              : message + QStringLiteral(" (") + detail + QStringLiteral(")"))
                             .toStdString()),
      _message(message) {}

}  // namespace pellora::client
