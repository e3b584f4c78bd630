#pragma once
// A Redis reply's text for a log line.
#include <hiredis/hiredis.h>

#include <string>

namespace pellora::backend {

// Redis error texts name the command or state, never a password; cut to one short line.
std::string redis_reply_text(const redisReply* reply);

}  // namespace pellora::backend
