/*
 * Checks, measures, decodes and encodes Base64 with one alphabet and a reverse table built from it
 * at compile time. Decoding runs the length check first, which refuses malformed text, so its own
 * loop looks characters up without testing them again.
 */
#include "backend/base/base64.h"

#include <array>
#include <cstdint>

namespace pellora::backend {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = INVALID;
  // The cast keeps the index within 0 to 255 where char is signed. "=" is not in the alphabet and
  // stays INVALID.
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> TABLE = make_table();

}  // namespace

std::optional<std::size_t> base64_decoded_length(std::string_view text) {
  const std::size_t size = text.size();
  if (size % 4 != 0) return std::nullopt;
  if (size == 0) return std::size_t{0};
  std::size_t padding = 0;
  // The size is at least 4 here, so both reads are in range. "QQ==" has padding 2 and gives 4 / 4
  // * 3 - 2 = 1 byte. "A===" also counts 2, which leaves a "=" in the body, and the loop refuses
  // it.
  if (text[size - 1] == '=') padding = text[size - 2] == '=' ? 2 : 1;
  const std::size_t body = size - padding;
  for (std::size_t i = 0; i < body; ++i) {
    if (TABLE[static_cast<unsigned char>(text[i])] == INVALID) return std::nullopt;
  }
  return size / 4 * 3 - padding;
}

std::optional<std::string> base64_decode(std::string_view text) {
  const auto length = base64_decoded_length(text);
  if (!length) return std::nullopt;
  std::string out;
  out.reserve(*length);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    // Old bits may shift out at the top, since at most 6 are still pending. "QUI=" yields 'A'
    // after two characters with 4 bits left, then 'B' after the third; the last 2 bits are
    // dropped.
    buffer = (buffer << 6) | TABLE[static_cast<unsigned char>(c)];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(ALPHABET[(n >> 18) & 63]);
    out.push_back(ALPHABET[(n >> 12) & 63]);
    out.push_back(ALPHABET[(n >> 6) & 63]);
    out.push_back(ALPHABET[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes remain, and the missing ones count as zero bits: "A" becomes "QQ==" and "AB"
  // becomes "QUI=".
  if (rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(ALPHABET[(n >> 18) & 63]);
    out.push_back(ALPHABET[(n >> 12) & 63]);
    out.push_back(rest == 2 ? ALPHABET[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace pellora::backend
