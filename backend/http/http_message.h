#pragma once
// One HTTP request as the routes see it, and one whole answer: plain records, no transport types.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora::backend {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header called `name` (compared without regard to case), if any.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method;
  std::string path;  // the target without its query
  std::string version = "HTTP/1.1";
  HttpHeaders headers;
  std::string body;
  std::string client_address;  // the peer's IP address as text, empty when unknown
  int client_port = 0;
  std::string request_id;  // the caller's X-Request-Id when well formed, else one made for it

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
  std::string header_or_empty(std::string_view name) const {
    return header(name).value_or(std::string());
  }
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  HttpHeaders headers;
  std::string body;
};

// Header names and media types are ASCII: these fold and trim only ASCII letters and blanks.
std::string lower_ascii(std::string s);
std::string trim_ascii(const std::string& s);  // blanks and tabs at both ends

// The standard reason phrase of a status.
const char* reason_phrase(int status);

// A JSON answer {"detail": detail} with the status: the server's own refusals and the routes'.
HttpResponse detail_response(int status, const std::string& detail);

}  // namespace pellora::backend

namespace pellora::backend {

// One answered exchange, as an observer of the server sees it (after its answer was handed to
// the connection; for a stream, once its body is over).
struct HttpExchange {
  std::string method;
  std::string path;
  int status = 0;
  std::string request_body;
};

}  // namespace pellora::backend
