#pragma once
// The standalone server's one line per answered request.
#include "backend/http/http_message.h"

namespace pellora::backend {

// `address:port - "METHOD path version" status reason` at level INFO; control characters of the
// path are escaped so a request cannot forge log lines. When a trusted proxy named the caller
// (`caller`, as the rate limit counts it), the line starts `caller via address:port`.
void log_access(const HttpRequest& request, int status, const std::string& caller = {});

}  // namespace pellora::backend
