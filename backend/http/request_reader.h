#pragma once
// One request read from the bytes of a connection, without the socket: Beast's parser behind the
// server's own rules. The head is checked when it is complete, before any of the body is read
// (size limits, Host, Expect, Transfer-Encoding); the body grows with the bytes that arrive,
// never with the length the client declared; trailer fields are read and dropped.
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http/http_message.h"

namespace pellora::backend {

struct RequestLimits {
  std::uint64_t max_body_bytes = 1024 * 1024;
  std::uint32_t max_header_bytes = 64 * 1024;
  std::size_t max_target_bytes = 8192;
};

class RequestReader {
 public:
  enum class Step {
    need_more,  // every byte given was taken: give more
    done,       // a whole request: take it
    refused,    // refusal_status() says why; the connection ends after the answer
  };

  explicit RequestReader(RequestLimits limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Feeds bytes; `used` says how many were taken (the rest belong to a later request).
  Step put(std::string_view bytes, std::size_t& used);
  // The head has arrived and passed its checks (the body, if any, is still to come).
  bool head_done() const { return _head_done; }
  // The client waits for "100 Continue" before it sends its body.
  bool wants_continue() const { return _wants_continue; }
  std::uint64_t body_bytes() const;
  int refusal_status() const { return _refusal; }
  bool keep_alive() const { return _keep_alive; }
  // After Step::done: the request (headers of the head only; no address yet).
  HttpRequest take_request();
  // A field of the head once the head has been read (also after a refusal), for the answer.
  std::optional<std::string> head_field(std::string_view name) const;

 private:
  struct Parser;
  Step check_head();
  Step refuse(int status);

  RequestLimits _limits;
  std::unique_ptr<Parser> _parser;
  HttpRequest _request;
  bool _head_done = false;
  bool _wants_continue = false;
  bool _keep_alive = true;
  bool _body_wants_more = false;  // the parser stopped inside the body for more bytes
  int _refusal = 0;
};

// The path of a request target: origin form up to its query, or the path of an absolute form
// ("http://host/path?q" -> "/path").
std::string target_path(std::string_view target);

}  // namespace pellora::backend
