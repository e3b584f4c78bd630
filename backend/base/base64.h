#pragma once
// Strict standard Base64 (RFC 4648 alphabet, "=" padding, no white space, no line breaks).
// Attachments are only checked and measured, so the check never allocates.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::backend {

// The decoded byte count of `text` when it is strict Base64, otherwise nothing. One pass, no
// buffer: the length must be a multiple of 4, every character from the standard alphabet, and "="
// only as the last one or two characters.
std::optional<std::size_t> base64_decoded_length(std::string_view text);

// Decodes strict Base64 (the same rules as base64_decoded_length); nothing when it is not.
std::optional<std::string> base64_decode(std::string_view text);

// Standard Base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

}  // namespace pellora::backend
