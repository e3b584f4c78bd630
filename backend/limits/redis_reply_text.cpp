/*
 * Flattens a Redis reply's text to a single log line: line breaks become blanks first, then the
 * UTF-8 is sanitized before the cut, so the 200 counts code points, not bytes.
 */
#include "backend/limits/redis_reply_text.h"

#include "backend/base/text.h"

namespace pellora::backend {

std::string redis_reply_text(const redisReply* reply) {
  if (reply == nullptr || reply->str == nullptr) return "no reply";
  std::string s(reply->str, reply->len);
  for (auto& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return cut_code_points(sanitize_utf8(s), 200);
}

}  // namespace pellora::backend
