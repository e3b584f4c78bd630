/*
 * Decides which browser origins may read answers and writes the matching response headers. A
 * preflight is answered completely here, with 200 or with a 400 that lists what was refused; other
 * requests yield nothing and get their headers added to a response built elsewhere. Both paths
 * share one exact-match origin check and keep no state between calls.
 */
#include "backend/http/cors.h"

#include <array>
#include <vector>

#include "backend/base/json_text.h"
#include "backend/http/http_message.h"

namespace pellora::backend {
namespace {

constexpr std::array<const char*, 2> ALLOWED_ORIGINS = {"http://127.0.0.1", "http://localhost"};
constexpr const char* ALLOWED_METHODS = "GET, POST";
constexpr const char* ALLOWED_HEADERS = "Content-Type, X-Pellora-Token";

// Headers a browser may send without asking, plus ours.
bool is_allowed_request_header(const std::string& name) {
  static const std::array<const char*, 5> allowed = {"content-type", "x-pellora-token", "accept",
                                                     "accept-language", "content-language"};
  const std::string n = lower_ascii(trim_ascii(name));
  // An absent header list or a stray comma yields an empty name, which asks for nothing and so
  // passes.
  if (n.empty()) return true;
  for (const char* a : allowed) {
    if (n == a) return true;
  }
  return false;
}

}  // namespace

bool is_allowed_origin(const std::string& origin) {
  for (const char* o : ALLOWED_ORIGINS) {
    if (origin == o) return true;
  }
  return false;
}

std::optional<HttpResponse> answer_preflight(const HttpRequest& request) {
  const std::string origin = request.header_or_empty("Origin");
  if (request.method != "OPTIONS" || origin.empty() ||
      !request.header("Access-Control-Request-Method")) {
    return std::nullopt;
  }
  const std::string method = request.header_or_empty("Access-Control-Request-Method");
  const std::string requested = request.header_or_empty("Access-Control-Request-Headers");
  std::vector<std::string> failures;
  if (!is_allowed_origin(origin)) failures.emplace_back("origin");
  if (method != "GET" && method != "POST") failures.emplace_back("method");
  std::size_t start = 0;
  bool headers_ok = true;
  // With "a,b" (size 3) start goes 0, 2, 4: the last name ends at the size, and the step past it
  // ends the loop. An empty list runs once.
  while (start <= requested.size()) {
    auto comma = requested.find(',', start);
    if (comma == std::string::npos) comma = requested.size();
    if (!is_allowed_request_header(requested.substr(start, comma - start))) headers_ok = false;
    start = comma + 1;
  }
  if (!headers_ok) failures.emplace_back("headers");
  HttpResponse response;
  // Sent on refusals too, since whether Access-Control-Allow-Origin appears depends on the origin.
  response.headers.emplace_back("Vary", "Origin");
  response.headers.emplace_back("Access-Control-Allow-Methods", ALLOWED_METHODS);
  response.headers.emplace_back("Access-Control-Allow-Headers", ALLOWED_HEADERS);
  response.headers.emplace_back("Access-Control-Max-Age", "600");
  if (is_allowed_origin(origin))
    response.headers.emplace_back("Access-Control-Allow-Origin", origin);
  std::string detail = "OK";
  response.status = 200;
  if (!failures.empty()) {
    detail = "Disallowed CORS ";
    // A bad origin and a bad header together read "Disallowed CORS origin, headers".
    for (std::size_t i = 0; i < failures.size(); ++i) {
      if (i) detail += ", ";
      detail += failures[i];
    }
    response.status = 400;
  }
  response.body = to_json_text(nlohmann::ordered_json{{"detail", detail}});
  return response;
}

void add_cors_headers(const HttpRequest& request, HttpResponse& response) {
  const std::string origin = request.header_or_empty("Origin");
  // A request without Origin gives an empty string, which matches no entry, so its response stays
  // unchanged.
  if (!is_allowed_origin(origin)) return;
  response.headers.emplace_back("Access-Control-Allow-Origin", origin);
  response.headers.emplace_back("Vary", "Origin");
}

}  // namespace pellora::backend
