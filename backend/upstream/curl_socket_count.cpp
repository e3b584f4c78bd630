#include "backend/upstream/curl_socket_count.h"

#include <sys/socket.h>
#include <unistd.h>

#include "backend/metrics/metrics.h"

namespace pellora::backend {
namespace {

// Every socket curl opens here it closes through close_socket, so the count stays even.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) upstream_connection_opened(UpstreamTransport::curl);
  return fd;
}

int close_socket(void*, curl_socket_t fd) {
  upstream_connection_closed(UpstreamTransport::curl);
  return ::close(fd);
}

}  // namespace

void count_curl_connections(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
}

}  // namespace pellora::backend
