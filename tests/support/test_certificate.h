#pragma once
// A throw-away TLS identity for stand-in servers on loopback: a P-256 key and a certificate for
// 127.0.0.1 signed by itself (so a client can trust exactly it), good for a day.
#include <string>

namespace pellora::test_support {

struct TestCertificate {
  std::string certificate;  // PEM
  std::string key;          // PEM
};

TestCertificate make_test_certificate();

// Writes the certificate (PEM) to a new file under /tmp named `<prefix>XXXXXX` for a client to
// trust, and returns its path; the caller removes it. Throws std::runtime_error.
std::string write_certificate_file(const TestCertificate& identity, const std::string& prefix);

}  // namespace pellora::test_support
