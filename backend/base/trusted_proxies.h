#pragma once
// Which peers may name the caller in X-Forwarded-For (PELLORA_TRUSTED_PROXIES), and who the
// caller then is. Immutable after parsing; safe to share between threads.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::backend {

// One address (a range of full length) or CIDR range, IPv4 or IPv6. IPv4 is kept as the
// IPv4-mapped IPv6 address, so "::ffff:10.0.0.1" and "10.0.0.1" are the same peer.
struct AddressRange {
  std::array<std::uint8_t, 16> bytes{};
  int prefix_bits = 128;  // of the 128-bit form
};

// A comma-separated list of addresses and CIDR ranges; blanks around entries and empty entries
// are ignored. Throws SettingsError naming `setting` and the first malformed entry.
std::vector<AddressRange> parse_address_ranges(std::string_view list, const char* setting);
// Whether `address` (one IP address as text) lies in one of `ranges`.
bool ranges_contain(const std::vector<AddressRange>& ranges, std::string_view address);

// An IP address in its canonical text ("10.0.0.1", "2001:db8::1"); nullopt when `text` is not
// one address (no ports, brackets, zones or ranges).
std::optional<std::string> canonical_address(std::string_view text);

class TrustedProxies {
 public:
  TrustedProxies() = default;
  // A comma-separated list of addresses and CIDR ranges; blanks around entries and empty
  // entries are ignored. Throws SettingsError naming the first malformed entry.
  static TrustedProxies parse(std::string_view list);

  bool empty() const { return _ranges.empty(); }
  bool contains(std::string_view address) const;

  // The caller behind `peer` (the socket's address). Only a trusted peer's `forwarded_for`
  // (every X-Forwarded-For value, joined with ",") counts: the right-most entry that is not
  // itself trusted; the left-most entry when all are trusted. An entry that is not an address
  // ends the walk at the hop that wrote it. Anyone else is the peer itself.
  std::string client_address(const std::string& peer,
                             const std::optional<std::string>& forwarded_for) const;

 private:
  std::vector<AddressRange> _ranges;
};

}  // namespace pellora::backend
