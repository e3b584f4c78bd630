#pragma once
// A minimal HTTP/1.1 GET for the launcher's health probe: status line only, body never read.
#include <chrono>
#include <string>

namespace pellora::backend {

// The status of GET `path` at host:port (an IPv4 or IPv6 address), or 0 for any transport
// failure; `timeout` bounds the connect and, separately, the wait for the status line.
int probe_status(const std::string& host, int port, const std::string& path,
                 std::chrono::milliseconds timeout);

}  // namespace pellora::backend
