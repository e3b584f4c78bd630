// Request bytes (head and body) through the server's reader, in memory, split where the input
// says: every input must end in requests taken, a refusal with a status the server sends, or a
// wish for more bytes; never a crash, a hang, an exception or a body past its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/http/http_message.h"
#include "backend/http/request_reader.h"

namespace {

bool known_refusal(int status) {
  return status == 400 || status == 413 || status == 414 || status == 417 || status == 431;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellora::backend;
  if (size < 1) return 0;
  // The first byte chooses how the rest arrives: in pieces of 1 to 256 bytes.
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  RequestLimits limits;
  limits.max_body_bytes = 4096;
  limits.max_header_bytes = 8192;
  limits.max_target_bytes = 1024;
  std::string pending;
  for (int requests = 0; requests < 64;) {
    RequestReader reader(limits);
    bool ended = false;
    while (!ended) {
      if (pending.empty()) {
        if (bytes.empty()) return 0;
        const std::size_t n = bytes.size() < piece ? bytes.size() : piece;
        pending.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
      }
      std::size_t used = 0;
      const auto step = reader.put(pending, used);
      if (used > pending.size()) std::abort();
      pending.erase(0, used);
      if (reader.body_bytes() > limits.max_body_bytes) std::abort();
      switch (step) {
        case RequestReader::Step::refused:
          if (!known_refusal(reader.refusal_status()) || reader.keep_alive()) std::abort();
          return 0;
        case RequestReader::Step::done: {
          const HttpRequest request = reader.take_request();
          if (request.body.size() > limits.max_body_bytes) std::abort();
          if (request.method.empty()) std::abort();
          ended = true;
          ++requests;
          if (!reader.keep_alive()) return 0;
          break;
        }
        case RequestReader::Step::need_more:
          if (used == 0 && !pending.empty()) {
            // Nothing taken: the reader waits for more of the same head.
            if (bytes.empty()) return 0;
            const std::size_t n = bytes.size() < piece ? bytes.size() : piece;
            pending.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
          }
          break;
      }
    }
  }
  return 0;
}
