#pragma once
// Who may read GET /metrics: loopback callers and PELLORA_METRICS_FROM. Anyone else is told the
// route does not exist, so a scan learns nothing of it.
#include <string_view>
#include <vector>

#include "backend/base/trusted_proxies.h"

namespace pellora::backend {

// `caller` is one IP address as text (IPv4, IPv6 or IPv4-mapped IPv6).
bool may_read_metrics(const std::vector<AddressRange>& metrics_from, std::string_view caller);

}  // namespace pellora::backend
