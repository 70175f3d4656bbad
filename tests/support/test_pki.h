#pragma once

// Certificates made by the tests themselves for their loopback TLS servers: a test CA that
// the client is told to trust, and server certificates issued for loopback names.

#include <filesystem>
#include <string>
#include <vector>

namespace tessovar::testing {

// A certificate and its private key as PEM files.
struct PemPair {
  std::filesystem::path cert;
  std::filesystem::path key;
};

struct TestPki {
  std::filesystem::path ca_cert;  // the trusted test CA
  PemPair loopback;               // CA-issued, for localhost, 127.0.0.1 and ::1
  PemPair wrong_host;             // CA-issued, for wrong-host.invalid only
  PemPair untrusted;              // for the loopback names, issued by a CA nobody trusts
};

// Generates a fresh test PKI (P-256 keys, one-day validity) into `dir`, which must exist.
TestPki make_test_pki(const std::filesystem::path& dir);

}  // namespace tessovar::testing
