#pragma once
// The standalone server's one line per answered request.
#include "backend/http_message.h"

namespace pellora::backend {

// `address:port - "METHOD path version" status reason` at level INFO; control characters of the
// path are escaped so a request cannot forge log lines.
void log_access(const HttpRequest& request, int status);

}  // namespace pellora::backend
