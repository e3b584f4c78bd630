/*
 * Parses lists of addresses and CIDR ranges and uses them to find the caller behind a chain of
 * proxies. Every address is brought to one 16-byte form, with IPv4 mapped into IPv6, so a single
 * prefix comparison serves both families. Parsing a setting throws on a bad entry, while lookups
 * treat unreadable text as no match. The header walk starts from the socket's peer and moves left
 * only while the hops are trusted.
 */
#include "backend/base/trusted_proxies.h"

#include <arpa/inet.h>

#include <cstring>

#include "backend/base/settings_error.h"
#include "backend/base/text.h"

namespace pellora::backend {
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The 128-bit form of one address; IPv4 becomes ::ffff:a.b.c.d.
std::optional<std::array<std::uint8_t, 16>> parse_address(std::string_view text, bool* is_v4) {
  // inet_pton wants a terminated string, and would stop at an embedded NUL.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string s(text);
  std::array<std::uint8_t, 16> out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // Ten zero bytes and these two 0xff bytes form the mapped prefix; the four IPv4 bytes follow
    // in network order.
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    if (is_v4) *is_v4 = true;
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    if (is_v4) *is_v4 = false;
    return out;
  }
  return std::nullopt;
}

bool is_v4_mapped(const std::array<std::uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

// Mapped addresses are written in dotted form, so an IPv4 peer has the same text whichever way it
// was given.
std::string address_text(const std::array<std::uint8_t, 16>& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4_mapped(a)) {
    ::inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  }
  return buf;
}

// Compares the whole bytes of the prefix first, then the leftover bits under a mask. An IPv4 /12
// is stored as 108 bits: 13 full bytes, then 4 bits with mask 0xF0. A full 128-bit prefix returns
// before the byte at index 16 would be read.
bool in_range(const AddressRange& r, const std::array<std::uint8_t, 16>& a) {
  const int full = r.prefix_bits / 8;
  if (std::memcmp(r.bytes.data(), a.data(), static_cast<std::size_t>(full)) != 0) return false;
  const int rest = r.prefix_bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (r.bytes[full] & mask) == (a[full] & mask);
}

std::optional<AddressRange> parse_range(std::string_view entry) {
  const auto slash = entry.find('/');
  bool v4 = false;
  const auto bytes = parse_address(entry.substr(0, slash), &v4);
  if (!bytes) return std::nullopt;
  AddressRange range;
  range.bytes = *bytes;
  // Without a slash the default prefix of 128 bits stands, so only that one address matches.
  if (slash == std::string_view::npos) return range;
  const std::string_view bits = entry.substr(slash + 1);
  // At most three digits are accepted, which also keeps the sum below far from overflow.
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int prefix = 0;
  for (const char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  if (prefix > (v4 ? 32 : 128)) return std::nullopt;
  // A dotted IPv4 prefix counts from bit 96, so /8 becomes 104. An address written in the mapped
  // IPv6 form is not v4 here, and its prefix is taken as given, out of 128.
  range.prefix_bits = v4 ? 96 + prefix : prefix;
  // Host bits are dropped: "10.1.2.3/8" means 10.0.0.0/8.
  for (int bit = range.prefix_bits; bit < 128; ++bit) {
    range.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  }
  return range;
}

}  // namespace

std::optional<std::string> canonical_address(std::string_view text) {
  const auto bytes = parse_address(text, nullptr);
  if (!bytes) return std::nullopt;
  return address_text(*bytes);
}

std::vector<AddressRange> parse_address_ranges(std::string_view list, const char* setting) {
  std::vector<AddressRange> out;
  std::size_t start = 0;
  // The bound includes list.size() so that the empty piece after a trailing comma is still visited
  // and skipped; the last piece sets start to size + 1, which ends the loop.
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view entry = trim_blanks(list.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    const auto range = parse_range(entry);
    if (!range) {
      // The cut is by bytes and may split a character, which is why the text is sanitized before
      // it goes into the message.
      std::string shown(entry.substr(0, 200));
      throw SettingsError(std::string(setting) +
                          " must list IP addresses or CIDR ranges, got the entry '" +
                          sanitize_utf8(shown) + "'");
    }
    out.push_back(*range);
  }
  return out;
}

bool ranges_contain(const std::vector<AddressRange>& ranges, std::string_view address) {
  const auto bytes = parse_address(trim_blanks(address), nullptr);
  if (!bytes) return false;
  for (const auto& r : ranges) {
    if (in_range(r, *bytes)) return true;
  }
  return false;
}

TrustedProxies TrustedProxies::parse(std::string_view list) {
  TrustedProxies out;
  out._ranges = parse_address_ranges(list, "PELLORA_TRUSTED_PROXIES");
  return out;
}

bool TrustedProxies::contains(std::string_view address) const {
  return ranges_contain(_ranges, address);
}

std::string TrustedProxies::client_address(const std::string& peer,
                                           const std::optional<std::string>& forwarded_for) const {
  // A peer outside the ranges could put anything in the header, so its value is not looked at.
  if (_ranges.empty() || !forwarded_for || !contains(peer)) return peer;
  const std::string_view header = *forwarded_for;
  std::string caller = peer;
  std::size_t end = header.size();
  // Walk from the right: each entry was written by the hop after it, trusted so far.
  while (true) {
    // For "A, B, C" with C trusted and B not, the walk reads C, then B, and returns B without
    // reaching A.
    const auto comma = header.rfind(',', end == 0 ? 0 : end - 1);
    // When end is 0, rfind can still find a comma at index 0, which lies outside the remaining
    // text; the comma >= end test turns that into the final, empty entry.
    const std::size_t begin = (comma == std::string_view::npos || comma >= end) ? 0 : comma + 1;
    const std::string_view entry = trim_blanks(header.substr(begin, end - begin));
    if (!entry.empty()) {
      const auto bytes = parse_address(entry, nullptr);
      // The last readable hop is returned, which is the peer itself if nothing was read yet.
      if (!bytes) return caller;
      caller = address_text(*bytes);
      bool trusted = false;
      for (const auto& r : _ranges) {
        if (in_range(r, *bytes)) trusted = true;
      }
      if (!trusted) return caller;
    }
    // Running out of entries means every hop was trusted, so the left-most address read is the
    // answer.
    if (begin == 0) return caller;
    end = begin - 1;
  }
}

}  // namespace pellora::backend
