#pragma once
// Cross-origin rules: the two plain-HTTP loopback origins without a port, no credentials, the
// methods GET and POST, the request headers Content-Type and X-Pellora-Token.
#include <optional>
#include <string>

#include "backend/http/http_message.h"

namespace pellora::backend {

bool is_allowed_origin(const std::string& origin);

// The answer to a preflight (OPTIONS with Origin and Access-Control-Request-Method), or nothing
// when the request is not one.
std::optional<HttpResponse> answer_preflight(const HttpRequest& request);

// The headers an ordinary answer carries for the request's origin.
void add_cors_headers(const HttpRequest& request, HttpResponse& response);

}  // namespace pellora::backend
