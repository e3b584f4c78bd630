/*
 * Builds and caches OpenSSL client contexts, and sets up and explains the host check of single
 * connections. A context is looked up by its certificate file under a process-wide lock and built
 * by make_context() on a miss. The name check is set on each SSL object, since one context serves
 * many hosts; it must be in place before the handshake.
 */
#include "backend/upstream/tls_client_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>

namespace pellora::backend {
namespace {

// One TLS read may take several records at once: fewer reads for a connection that carries
// hundreds of streams.
constexpr std::size_t READ_BUFFER_BYTES = 64 * 1024;

bool is_ip_address(const std::string& host) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::string queued_error() {
  // Takes the oldest queued error and drops the rest; the queue belongs to the thread, so
  // leftovers would be blamed on a later call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::shared_ptr<SSL_CTX> make_context(const std::string& ca_file, std::string& error) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!context) {
    error = "Could not create a TLS context: " + queued_error();
    return nullptr;
  }
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                     : SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  if (loaded != 1) {
    error = ca_file.empty() ? "Could not load the system's certificates: " + queued_error()
                            : "error setting certificate file: " + ca_file;
    // The branch for a given file does not read the queue, so it is emptied here.
    ERR_clear_error();
    return nullptr;
  }
  // ALPN wants each name behind its length byte: 2 and "h2", 8 and "http/1.1", 12 bytes in all.
  // The "- 1" leaves out the literal's closing NUL.
  static const unsigned char protocols[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, protocols, sizeof protocols - 1);
  // A write may take only part of the data, and a repeated write may pass the same bytes from
  // another address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, READ_BUFFER_BYTES);
  return context;
}

}  // namespace

std::shared_ptr<SSL_CTX> tls_client_context(const std::string& ca_file, std::string& error) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<SSL_CTX>> contexts;
  // Held while loading too, so threads that ask for the same file at once load it only once.
  std::lock_guard<std::mutex> hold(lock);
  auto it = contexts.find(ca_file);
  if (it != contexts.end()) return it->second;
  // A failure is not kept: the file may be readable on the next try.
  auto context = make_context(ca_file, error);
  if (context) contexts.emplace(ca_file, context);
  return context;
}

bool tls_expect_host(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // SNI carries DNS names only, so an address is just matched against the certificate.
  if (is_ip_address(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string tls_failure_text(SSL* ssl, const std::string& fallback) {
  // Asked first because the queue would only say in general terms that verification failed.
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    ERR_clear_error();
    return std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verified);
  }
  std::string queued = queued_error();
  return queued.empty() ? fallback : "TLS handshake failed: " + queued;
}

}  // namespace pellora::backend
