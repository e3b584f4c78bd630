/*
 * Small helpers over the plain request and response records: they fold and trim header text, look
 * a header up, name a status and build a JSON refusal. None of them keeps state between calls.
 */
#include "backend/http/http_message.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "backend/base/json_text.h"

namespace pellora::backend {

std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string trim_ascii(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  // Text of blanks alone ends here; substr would throw if given npos as its start. Otherwise " a
  // b\t" gives b = 1 and e = 3, so three characters, "a b", are kept.
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Scans in arrival order and returns a copy of the value. A header present with an empty value
// yields an empty string, not nullopt.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      // tolower is undefined for negative values other than EOF, so bytes above 127 must pass
      // through unsigned char.
      same = std::tolower(static_cast<unsigned char>(key[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return value;
  }
  return std::nullopt;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      // Codes without a case get a phrase by class: 504 becomes "Server Error", 409 "Client
      // Error".
      return status >= 500 ? "Server Error" : "Client Error";
  }
}

HttpResponse detail_response(int status, const std::string& detail) {
  HttpResponse response;
  response.status = status;
  // The inner pair starts with a string, so nlohmann builds an object rather than an array.
  response.body = to_json_text(nlohmann::ordered_json{{"detail", detail}});
  return response;
}

}  // namespace pellora::backend
