/*
 * Admits a caller whose address is in the built-in loopback ranges or in the configured ones, so
 * an empty configuration still leaves loopback access.
 */
#include "backend/metrics/metrics_readers.h"

namespace pellora::backend {

bool may_read_metrics(const std::vector<AddressRange>& metrics_from, std::string_view caller) {
  static const std::vector<AddressRange> loopback =
      parse_address_ranges("127.0.0.0/8, ::1", "loopback");
  return ranges_contain(loopback, caller) || ranges_contain(metrics_from, caller);
}

}  // namespace pellora::backend
