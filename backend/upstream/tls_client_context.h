#pragma once
// The TLS client settings of the backend's own upstream connections: one OpenSSL context per set
// of trusted certificates, made once for the whole process (loading the system's certificates
// costs tens of milliseconds), and the per-connection checks of the server's name.
#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace pellora::backend {

// The shared context that trusts `ca_file` (PEM), or the system's certificates when it is empty.
// Offers ALPN "h2" then "http/1.1" and checks the peer's certificate. Null with `error` set when
// the certificates cannot be loaded. Safe from any thread.
std::shared_ptr<SSL_CTX> tls_client_context(const std::string& ca_file, std::string& error);

// Makes `ssl` check that the certificate names `host` (a DNS name or an IP address) and, for a
// name, sends it as SNI. False when the check cannot be set.
bool tls_expect_host(SSL* ssl, const std::string& host);

// Why a handshake on `ssl` failed: the certificate problem when there was one, else OpenSSL's
// queued error (consumed), else `fallback`.
std::string tls_failure_text(SSL* ssl, const std::string& fallback);

}  // namespace pellora::backend
