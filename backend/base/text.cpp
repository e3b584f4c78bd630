/*
 * Validates, repairs, measures, trims and cuts UTF-8 text by stepping through it one code point at
 * a time. The hand-written decoder is the shared base: it reports 0 for a bad sequence, and each
 * caller decides whether that means rejection, a replacement or one byte to step over.
 * Lower-casing alone goes through an ICU string instead.
 */
#include "backend/base/text.h"

#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace pellora::backend {
namespace {

// Decodes one code point at s[i]; returns its length in bytes, or 0 for an invalid sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 are left out because they could only start overlong forms, and F5 upwards because
  // they would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
  // the view.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms that pass the lead byte test, such as E0 80 80, which
  // decodes to 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Most of a body is ASCII: eight such bytes at a time.
    if (i + 8 <= s.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, s.data() + i, sizeof word);
      // The mask tests the top bit of all eight bytes, so byte order does not matter. A word with
      // a non-ASCII byte falls through to decode one code point, then the fast path is tried
      // again.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const std::size_t n = decode_one(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decode_one(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a truncated E2 82 at the end yields two replacement
      // characters.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t code_point_length(std::string_view s) {
  std::size_t count = 0;
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    const std::size_t n = decode_one(s, i, cp);
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  char32_t cp = 0;
  while (begin < end) {
    const std::size_t n = decode_one(s, begin, cp);
    if (n == 0 || !u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
    begin += n;
  }
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    const std::size_t n = decode_one(s, start, cp);
    // The sequence must fill exactly the bytes up to end. For "b" followed by a stray 0x80, start
    // lands on "b", one byte decodes where two were spanned, and trimming stops.
    if (n != end - start || !u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string to_lower_unicode(std::string_view s) {
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string cut_code_points(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  char32_t cp = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) {
    const std::size_t len = decode_one(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return std::string(s.substr(0, i));
}

}  // namespace pellora::backend
