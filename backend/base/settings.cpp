/*
 * Builds the settings from environment variables and works out the largest request body they
 * allow. Numbers go through small readers that use a fallback for an unset variable, trim the text
 * and throw an error naming the variable when it can't be read. Range limits are applied
 * afterwards by clamping, so an integer out of range is adjusted silently while malformed text
 * throws.
 */
#include "backend/base/settings.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>

#include "backend/base/text.h"

namespace pellora::backend {
namespace {

// A variable set to nothing gives an empty string, not nullopt, so the fallbacks don't apply to
// it: an empty numeric setting is an error.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string text_setting(const char* name, const char* fallback) {
  return trim_unicode(env_value(name).value_or(fallback));
}

[[noreturn]] void unreadable(const char* name, const std::string& raw, const char* what) {
  std::string shown = raw;
  // Counted in code points, so the cut can't fall inside a multi-byte character.
  if (code_point_length(shown) > 200) shown = cut_code_points(shown, 200) + "...";
  throw SettingsError(std::string(name) + " must be " + what + ", got '" + sanitize_utf8(shown) +
                      "'");
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A base-10 integer with optional sign and surrounding white space. Values beyond the range
// of long long saturate: they are readable, only larger than anything useful.
long long whole_number_setting(const char* name, const char* fallback) {
  const std::string raw = env_value(name).value_or(fallback);
  std::string s = trim_unicode(raw);
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // With only digits left, from_chars consumes the whole text, so its end pointer needs no check.
  // The sign was taken off because it doesn't parse one into an unsigned value.
  if (!all_digits(digits)) unreadable(name, raw, "a whole number");
  unsigned long long magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  (void)ptr;
  if (ec == std::errc::result_out_of_range ||
      magnitude > static_cast<unsigned long long>(LLONG_MAX)) {
    // Also right for -9223372036854775808, whose magnitude is one above LLONG_MAX and whose value
    // is exactly LLONG_MIN.
    return negative ? LLONG_MIN : LLONG_MAX;
  }
  const auto value = static_cast<long long>(magnitude);
  return negative ? -value : value;
}

// A decimal number: [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits].
double real_number_setting(const char* name, const char* fallback) {
  const std::string raw = env_value(name).value_or(fallback);
  const std::string s = trim_unicode(raw);
  // The form is checked by hand first, because from_chars would accept "inf" and "nan" and would
  // stop quietly at trailing text.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t int_start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  std::size_t mantissa_digits = i - int_start;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t frac_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    mantissa_digits += i - frac_start;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." doesn't.
  if (mantissa_digits == 0) unreadable(name, raw, "a number");
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == exp_start) unreadable(name, raw, "a number");
  }
  if (i != s.size()) unreadable(name, raw, "a number");
  // from_chars accepts a leading "-" but not "+". At least one digit was found above, so `s[0]`
  // exists.
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as a float parser does.
    const bool negative = s[0] == '-';
    // from_chars leaves `value` unchanged on a range error, so the text decides: "1e400" gives
    // infinity and "-1e-400" gives -0.0.
    const bool tiny = s.find_first_of("123456789") == std::string::npos ||
                      s.find("e-") != std::string::npos || s.find("E-") != std::string::npos;
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  return value;
}

int clamp_to_int(long long v, long long floor) {
  if (v < floor) v = floor;
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int>(v);
}

std::int64_t mebibytes(long long mb) {
  if (mb < 1) mb = 1;
  constexpr long long MIB = 1048576;
  // Checked before multiplying, which would overflow above 8796093022207 MiB; 15 gives 15728640.
  if (mb > LLONG_MAX / MIB) return LLONG_MAX;
  return mb * MIB;
}

// Whole seconds, at least one.
std::chrono::milliseconds seconds_setting(const char* name, const char* fallback) {
  long long v = whole_number_setting(name, fallback);
  if (v < 1) v = 1;
  // The cap of 365 days keeps the conversion to milliseconds from overflowing, even for a
  // saturated input.
  if (v > 86400LL * 365) v = 86400LL * 365;
  return std::chrono::seconds(v);
}

}  // namespace

Settings Settings::from_environment() {
  Settings s;
  s.openai_api_key = text_setting("OPENAI_API_KEY", "");
  s.default_model = text_setting("OPENAI_MODEL", FALLBACK_MODEL);
  // A variable that is set but blank skips the fallback in `text_setting`, so it is applied again
  // here.
  if (s.default_model.empty()) s.default_model = FALLBACK_MODEL;
  s.backend_token = text_setting("PELLORA_BACKEND_TOKEN", "");
  s.min_ai_questions = clamp_to_int(whole_number_setting("PELLORA_MIN_QUESTIONS", "5"), 1);
  // Needs the minimum read just before, as that is its floor: a minimum of 12 with the default
  // maximum of 10 gives 12 for both.
  s.max_ai_questions =
      clamp_to_int(whole_number_setting("PELLORA_MAX_QUESTIONS", "10"), s.min_ai_questions);
  s.max_requests_per_minute =
      clamp_to_int(whole_number_setting("PELLORA_RATE_LIMIT_PER_MINUTE", "60"), 1);
  s.max_attachment_bytes = mebibytes(whole_number_setting("PELLORA_MAX_ATTACHMENT_MB", "15"));
  s.max_total_attachment_bytes =
      mebibytes(whole_number_setting("PELLORA_MAX_TOTAL_ATTACHMENT_MB", "25"));
  s.credits_per_usd = real_number_setting("PELLORA_CREDITS_PER_USD", "1000");
  s.cost_markup = real_number_setting("PELLORA_COST_MARKUP", "2.5");
  s.openai_base_url = text_setting("OPENAI_BASE_URL", DEFAULT_OPENAI_BASE_URL);
  // Several trailing slashes go at once; a value of only "/" ends up empty and takes the default
  // below.
  while (!s.openai_base_url.empty() && s.openai_base_url.back() == '/') {
    s.openai_base_url.pop_back();
  }
  if (s.openai_base_url.empty()) s.openai_base_url = DEFAULT_OPENAI_BASE_URL;
  s.upstream_ca_file = text_setting("PELLORA_UPSTREAM_CA_FILE", "");
  // A file that cannot be read would make every AI request fail later with a vague TLS error.
  if (!s.upstream_ca_file.empty() && !std::ifstream(s.upstream_ca_file).good()) {
    unreadable("PELLORA_UPSTREAM_CA_FILE", s.upstream_ca_file, "a readable file");
  }
  s.trusted_proxies = TrustedProxies::parse(env_value("PELLORA_TRUSTED_PROXIES").value_or(""));
  s.redis_url = RedisUrl::parse(env_value("PELLORA_REDIS_URL").value_or(""));
  s.drain_seconds = clamp_to_int(whole_number_setting("PELLORA_DRAIN_SECONDS", "20"), 0);
  s.header_timeout = seconds_setting("PELLORA_HEADER_TIMEOUT_SECONDS", "10");
  s.body_min_bytes_per_second =
      (std::max)(1LL, whole_number_setting("PELLORA_BODY_MIN_BYTES_PER_SECOND", "1024"));
  s.keepalive_timeout = seconds_setting("PELLORA_KEEPALIVE_TIMEOUT_SECONDS", "5");
  // A negative number becomes 0, the same as leaving the variable unset.
  s.max_connections = (std::max)(0LL, whole_number_setting("PELLORA_MAX_CONNECTIONS", "0"));
  s.max_token_failures_per_minute =
      clamp_to_int(whole_number_setting("PELLORA_TOKEN_FAILURES_PER_MINUTE", "30"), 1);
  s.metrics_from =
      parse_address_ranges(env_value("PELLORA_METRICS_FROM").value_or(""), "PELLORA_METRICS_FROM");
  return s;
}

std::uint64_t max_request_body_bytes(const Settings& settings) {
  constexpr std::uint64_t BYTES_PER_CHARACTER = 4;
  constexpr std::uint64_t MAX_MESSAGES = 200;
  constexpr std::uint64_t MAX_MESSAGE_CHARACTERS = 100000;
  constexpr std::uint64_t MAX_ATTACHMENTS = 8;
  constexpr std::uint64_t MAX_ATTACHMENT_NAME_CHARACTERS = 255 + 120;  // filename, mime_type
  constexpr std::uint64_t MARGIN = 1024 * 1024;
  // A negative limit would turn into a huge number in the unsigned cast, so it counts as 0.
  const auto total =
      static_cast<std::uint64_t>((std::max)(settings.max_total_attachment_bytes, std::int64_t{0}));
  // Base64 writes 4 characters for every 3 bytes, and the extra group covers the remainder:
  // 26214400 bytes give 8738134 groups, or 34952536 characters. Dividing first keeps even a
  // saturated limit within 64 bits.
  const std::uint64_t base64 = (total / 3 + 1) * 4;
  // 4 * (200 * 100000 + 8 * 375) is 80012000 bytes. With the default attachment limit and the
  // margin, the whole comes to 116013112.
  const std::uint64_t text =
      BYTES_PER_CHARACTER *
      (MAX_MESSAGES * MAX_MESSAGE_CHARACTERS + MAX_ATTACHMENTS * MAX_ATTACHMENT_NAME_CHARACTERS);
  return base64 + text + MARGIN;
}

}  // namespace pellora::backend
