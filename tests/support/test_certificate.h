#pragma once
// A throw-away TLS identity for stand-in servers on loopback: a P-256 key and a certificate for
// 127.0.0.1 (or the names given) signed by itself (so a client can trust exactly it), good for a
// day.
#include <string>

namespace pellora::test_support {

struct TestCertificate {
  std::string certificate;  // PEM
  std::string key;          // PEM
};

// `names`: the certificate's subject alternative names, as OpenSSL writes them.
TestCertificate make_test_certificate(const std::string& names = "IP:127.0.0.1");

// Writes the certificate (PEM) to a new file under /tmp named `<prefix>XXXXXX` for a client to
// trust, and returns its path; the caller removes it. Throws std::runtime_error.
std::string write_certificate_file(const TestCertificate& identity, const std::string& prefix);

}  // namespace pellora::test_support
