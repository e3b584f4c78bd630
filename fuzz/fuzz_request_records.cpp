// Parsing and validation of both request bodies: any input must end in a record or a
// ValidationError whose detail serialises, never a crash, hang or other exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/base/json_text.h"
#include "backend/service/request_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellora::backend;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Settings settings;
  settings.max_ai_questions = 3;
  try {
    (void)parse_clarify_request(body, settings);
  } catch (const ValidationError& e) {
    (void)to_json_text(e.detail);
  }
  try {
    (void)parse_chat_request(body, settings);
  } catch (const ValidationError& e) {
    (void)to_json_text(e.detail);
  }
  return 0;
}
