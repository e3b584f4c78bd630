#pragma once
// Unicode helpers on UTF-8 std::string (ICU). Lengths and cuts count code points.
#include <cstddef>
#include <string>
#include <string_view>

namespace pellora::backend {

bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);
// Code points; an invalid byte counts as one.
std::size_t code_point_length(std::string_view s);
// Removes Unicode white space (u_isUWhiteSpace) from both ends.
std::string trim_unicode(std::string_view s);
// Full Unicode lower-casing (root locale), e.g. "İ" -> "i̇".
std::string to_lower_unicode(std::string_view s);
// The first n code points.
std::string cut_code_points(std::string_view s, std::size_t n);

}  // namespace pellora::backend
