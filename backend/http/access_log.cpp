/*
 * Formats one answered request as a log line; caller, path and version first pass through a helper
 * that turns control bytes into visible escapes.
 */
#include "backend/http/access_log.h"

#include <cstdio>

#include "backend/base/log.h"
#include "backend/base/text.h"

namespace pellora::backend {
namespace {

std::string printable(const std::string& s) {
  std::string out;
  for (const char c : sanitize_utf8(s)) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they would
    // count as below 0x20 and be escaped. A newline becomes the four characters \x0a.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void log_access(const HttpRequest& request, int status, const std::string& caller) {
  std::string from = request.client_address + ":" + std::to_string(request.client_port);
  if (!caller.empty() && !request.client_address.empty() && caller != request.client_address) {
    from = printable(caller) + " via " + from;
  }
  log_info(from + " - \"" + request.method + " " + printable(request.path) + " " +
           printable(request.version) + "\" " + std::to_string(status) + " " +
           reason_phrase(status));
}

}  // namespace pellora::backend
