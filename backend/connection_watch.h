#pragma once

#include <string>

namespace pellora::backend {

// cpp-httplib tells a content provider nothing about its peer until a write fails, so a client
// that leaves while the upstream is silent would hold the upstream transfer open. These find the
// accepted socket of a request by its two addresses and look at it without reading from it.

// The descriptor of this process's socket whose local and peer addresses are the given ones,
// or -1 when there is none (or the platform cannot say).
int find_connection_socket(const std::string& local_address, int local_port,
                           const std::string& peer_address, int peer_port);

// False once the peer has closed or reset the connection; true while it is open, while it has
// sent more data, or when `fd` is -1.
bool peer_still_connected(int fd);

}  // namespace pellora::backend
