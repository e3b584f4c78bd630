#pragma once
// A PCRE2 pattern compiled once with PCRE2_UTF | PCRE2_UCP, so \s, \d, \w and \b follow Unicode.
// The compiled pattern is read-only and shared by every thread; each call uses match data of its
// own. Subjects must be valid UTF-8 (an invalid subject never matches and is left unchanged).
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace pellora::backend {

class UnicodeRegex {
 public:
  // Throws std::invalid_argument for a pattern that does not compile.
  explicit UnicodeRegex(std::string_view pattern, bool ignore_case = false);
  ~UnicodeRegex();
  UnicodeRegex(const UnicodeRegex&) = delete;
  UnicodeRegex& operator=(const UnicodeRegex&) = delete;

  // Whether the pattern matches anywhere in the subject.
  bool search(std::string_view subject) const;
  // Every match replaced by `replacement` (taken literally).
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  pcre2_real_code_8* _code = nullptr;
};

}  // namespace pellora::backend
