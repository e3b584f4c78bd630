/*
 * Makes a self-signed P-256 certificate with OpenSSL and hands it over with its key as PEM text,
 * built in memory. The certificate alone can then be written to a temporary file, which leaves the
 * private key off the disk.
 */
#include "tests/support/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

namespace pellora::test_support {
namespace {

// The writer prints into a memory BIO. BIO_get_mem_data only points into the BIO's own buffer, so
// the text is copied to a string before the BIO is freed.
std::string pem_of(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

}  // namespace

TestCertificate make_test_certificate(const std::string& names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("Could not make a test certificate.");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()));
  // Validity starts 60 seconds in the past, so a clock slightly behind still accepts it, and ends
  // 86400 seconds (24 hours) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, as a self-signed certificate needs; the subject must be filled in
  // before this copy.
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The same certificate serves as issuer and subject for the extension builder.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, names.c_str()},
                                                    {NID_basic_constraints, "critical,CA:TRUE"}};
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(cert, key, EVP_sha256());
  TestCertificate identity;
  identity.certificate = pem_of(
      [](BIO* bio, void* x) { return PEM_write_bio_X509(bio, static_cast<X509*>(x)); }, cert);
  identity.key = pem_of(
      [](BIO* bio, void* k) {
        return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                        nullptr, nullptr);
      },
      key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return identity;
}

std::string write_certificate_file(const TestCertificate& identity, const std::string& prefix) {
  std::string path = "/tmp/" + prefix + "XXXXXX";
  // mkstemp replaces the XXXXXX inside `path` itself, so the string returned below names the file
  // really created.
  const int fd = ::mkstemp(path.data());
  // A short write counts as a failure too.
  const bool written =
      fd >= 0 && ::write(fd, identity.certificate.data(), identity.certificate.size()) ==
                     static_cast<ssize_t>(identity.certificate.size());
  if (fd >= 0) ::close(fd);
  if (!written) throw std::runtime_error("Could not write the test certificate.");
  return path;
}

}  // namespace pellora::test_support
