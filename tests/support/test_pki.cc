/*
 * Generates a small OpenSSL certificate authority into a directory for the loopback TLS tests. It
 * creates a self-signed test CA, two server certificates signed by it, and a third server
 * certificate signed by an unrelated self-signed CA. new_key makes P-256 keys, make_cert fills in
 * and signs an X.509 certificate, and write_cert and write_key store PEM files. OpenSSL objects
 * are held in unique_ptrs, so they are freed even when check throws partway through.
 */
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tessovar::testing {

namespace {

// Lets unique_ptr call an OpenSSL free function chosen at compile time, so each alias names its
// own deleter type.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Each failure becomes a runtime_error whose message starts with "test PKI: " and then names the
// step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // No configuration database is set, so only literal values like the ones passed here can be
  // used; issuer and subject are set so that "hash" and "keyid" can be computed from their keys.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate stores its own copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` (self-signed when issuer is null).
CertPtr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                  bool is_ca, const char* alt_names, long serial) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means an X.509 v3 certificate, which is needed to carry the
  // extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour in the past, so the certificate is already valid when clocks differ
  // slightly, until one day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer, the certificate names itself as issuer and, below, is signed with its own key.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

void write_cert(const std::filesystem::path& path, X509* cert) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "open certificate file");
  // The file is closed before the result is checked, so a failed write does not leave it open.
  bool ok = PEM_write_X509(file, cert) == 1;
  std::fclose(file);
  check(ok, "write certificate");
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "open key file");
  // The private key is written unencrypted.
  bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  check(ok, "write key");
}

// The stem is both the common name and the file names, for example loopback.pem and loopback.key.
PemPair issue(const std::filesystem::path& dir, const std::string& stem, const char* alt_names,
              X509* ca, EVP_PKEY* ca_key, long serial) {
  KeyPtr key = new_key();
  CertPtr cert = make_cert(key.get(), stem.c_str(), ca, ca_key, false, alt_names, serial);
  PemPair pair{dir / (stem + ".pem"), dir / (stem + ".key")};
  write_cert(pair.cert, cert.get());
  write_key(pair.key, key.get());
  return pair;
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir) {
  constexpr const char* LOOPBACK_NAMES = "DNS:localhost,IP:127.0.0.1,IP:::1";
  TestPki pki;
  KeyPtr ca_key = new_key();
  // Serials are 1 for the CA, then 2 and 3 for its server certificates; the rogue CA repeats 1 and
  // 2 under a different issuer.
  CertPtr ca = make_cert(ca_key.get(), "Tessovar Test CA", nullptr, nullptr, true, nullptr, 1);
  pki.ca_cert = dir / "ca.pem";
  write_cert(pki.ca_cert, ca.get());
  pki.loopback = issue(dir, "loopback", LOOPBACK_NAMES, ca.get(), ca_key.get(), 2);
  pki.wrong_host = issue(dir, "wrong-host", "DNS:wrong-host.invalid", ca.get(), ca_key.get(), 3);

  // The rogue CA certificate is never written, so the untrusted pair has the right loopback names
  // but a chain that only fails on trust.
  KeyPtr rogue_key = new_key();
  CertPtr rogue = make_cert(rogue_key.get(), "Untrusted CA", nullptr, nullptr, true, nullptr, 1);
  pki.untrusted = issue(dir, "untrusted", LOOPBACK_NAMES, rogue.get(), rogue_key.get(), 2);
  return pki;
}

}  // namespace tessovar::testing
