#pragma once

// Certificates made by the tests themselves: a throw-away CA and a server certificate that it
// signed, all in PEM form. Nothing is read from or written to disk.

#include <string>
#include <vector>

namespace tessovar::testing {

struct TestCertificates {
  std::string ca_pem;           // the CA certificate, to be trusted by the client
  std::string server_cert_pem;  // the server's certificate, signed by the CA
  std::string server_key_pem;   // the server's private key (unencrypted PKCS#8)
};

// A fresh CA and a server certificate valid for the given subject alternative names (OpenSSL
// notation, "DNS:localhost", "IP:127.0.0.1"). Keys are ECDSA P-256.
TestCertificates make_test_certificates(const std::vector<std::string>& subject_alt_names = {
                                            "DNS:localhost", "IP:127.0.0.1", "IP:::1"});

}  // namespace tessovar::testing
