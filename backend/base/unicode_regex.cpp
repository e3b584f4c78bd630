// Wraps a PCRE2 pattern that is compiled in the constructor, then used for searching and literal
// replacement, and freed in the destructor. Text is passed as pointer and length, so views need no
// terminating zero. The width macro has to come before pcre2.h, which uses it to map the generic
// names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "backend/base/unicode_regex.h"

#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace pellora::backend {
namespace {

// Owns the match block of one search, so it is freed on every way out.
struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!data) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(data); }
  pcre2_match_data* data;
};

PCRE2_SPTR bytes(std::string_view s) {
  return reinterpret_cast<PCRE2_SPTR>(s.data());
}

}  // namespace

UnicodeRegex::UnicodeRegex(std::string_view pattern, bool ignore_case) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (ignore_case) options |= PCRE2_CASELESS;
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  // "." stops at a line feed and "$" means the end or before a final line feed, whatever
  // newline convention the library was built with.
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  _code = pcre2_compile(bytes(pattern), pattern.size(), options, &error, &offset, context);
  pcre2_compile_context_free(context);
  // Throwing here skips the destructor, but _code is null, so no compiled pattern is left behind.
  if (!_code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("bad pattern: " + std::string(reinterpret_cast<char*>(message)));
  }
}

UnicodeRegex::~UnicodeRegex() {
  pcre2_code_free(_code);
}

bool UnicodeRegex::search(std::string_view subject) const {
  MatchData match(_code);
  // Negative results cover both "no match" and matching errors, so an error reads as false.
  return pcre2_match(_code, bytes(subject), subject.size(), 0, 0, match.data, nullptr) >= 0;
}

std::string UnicodeRegex::replace_all(std::string_view subject,
                                      std::string_view replacement) const {
  // The spare 64 bytes let small growth succeed in the first round: a 10-byte subject gets a
  // 74-byte buffer.
  std::string out(subject.size() + 64, '\0');
  for (int round = 0; round < 2; ++round) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(
        _code, bytes(subject), subject.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
        nullptr, nullptr, bytes(replacement), replacement.size(),
        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    // Only a too small buffer is worth a second round; the overflow option makes the failed call
    // report the needed size in length.
    if (rc != PCRE2_ERROR_NOMEMORY) return std::string(subject);
    out.assign(length + 1, '\0');  // the length that is needed, plus the final zero
  }
  return std::string(subject);
}

}  // namespace pellora::backend
