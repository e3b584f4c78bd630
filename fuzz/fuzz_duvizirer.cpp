// libFuzzer: any model output through parse_json_object and normalize_duvizirer_result must end
// in a step or a DuvizirerFailure, never a crash, a hang or another exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/base/json_text.h"
#include "backend/interviewer/duvizirer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellora::backend;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto step = normalize_duvizirer_result(parse_json_object(text));
    (void)to_json_text(step);
  } catch (const DuvizirerFailure&) {
  }
  (void)question_fingerprint(text);
  return 0;
}
