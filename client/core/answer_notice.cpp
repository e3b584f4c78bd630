/*
 * Turns a stop reason into one sentence: two known codes have their own wording, and any other is
 * quoted, cut to 100 characters to keep the notice short.
 */
#include "client/core/answer_notice.h"

namespace pellora::client {

QString incomplete_notice(const QString& reason) {
  if (reason.isEmpty()) return {};
  if (reason == QLatin1String("max_output_tokens")) {
    return QStringLiteral("The answer stopped early: it reached the length limit.");
  }
  if (reason == QLatin1String("content_filter")) {
    return QStringLiteral("The answer stopped early: the content filter stopped it.");
  }
  return QStringLiteral("The answer stopped early (%1).").arg(reason.left(100));
}

}  // namespace pellora::client
