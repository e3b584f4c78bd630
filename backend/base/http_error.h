#pragma once
// A refusal answered as {"detail": detail} with an HTTP status (400, 413, 502, 503, ...).
#include <stdexcept>
#include <string>

namespace pellora::backend {

struct HttpError : std::runtime_error {
  HttpError(int status_code, std::string detail_text)
      : std::runtime_error(detail_text), status(status_code), detail(std::move(detail_text)) {}
  int status;
  std::string detail;
};

}  // namespace pellora::backend
