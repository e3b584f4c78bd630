#pragma once
// The short notice of an answer that stopped before it was whole, from the reason the backend's
// "done" line gives in "incomplete".
#include <QString>

namespace pellora::client {

// Empty for an empty reason (a whole answer).
QString incomplete_notice(const QString& reason);

}  // namespace pellora::client
