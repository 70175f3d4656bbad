/*
 * Tests the agent's TLS setup: where the CA bundle path comes from, and how the client context
 * built from a bundle verifies peers and adds to its trust store. A context built with no bundle
 * is the baseline. Each context that loads a bundle is compared with it by counting the
 * certificates its store holds, so one loaded certificate shows as exactly one more. Bundle files
 * are written into a temporary directory, and the environment variable is set only inside a
 * ScopedEnv scope.
 */
#include "tessovar/agent/agent_tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/env_fixtures.h"
#include "support/test_certificates.h"
#include "tessovar/build_config.h"
#include "tessovar/core/errors.h"

namespace tessovar::agent {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Writes the content in binary mode and returns the path, so a caller can initialise a const path
// from it. The stream is a temporary, so the file is flushed and closed before the path is used.
std::filesystem::path write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Certificates held in memory by the context's trust store (the default directory is
// consulted lazily and does not count).
int trusted_certificates(boost::asio::ssl::context& context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
}

TEST(AgentTls, BundlePathComesFromTheEnvironmentOrTheBuild) {
  {
    ScopedEnv env;
    // The surrounding spaces must be trimmed from the variable's value.
    env.set("TESSOVAR_CA_BUNDLE", "  /etc/custom/bundle.pem ");
    EXPECT_EQ(agent_ca_bundle_path(), "/etc/custom/bundle.pem");
  }
  // Both an unset variable (empty optional) and an all-whitespace value fall back to the path
  // fixed at build time.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    ScopedEnv env;
    env.set("TESSOVAR_CA_BUNDLE", value);
    EXPECT_EQ(agent_ca_bundle_path(), std::filesystem::path(build::CA_BUNDLE_PATH));
  }
}

TEST(AgentTls, ClientContextVerifiesAndAddsTheBundle) {
  TempDir dir;
  const auto bundle = write_file(dir / "bundle.pem", testing::make_test_certificates().ca_pem);

  boost::asio::ssl::context plain = create_agent_ssl_context(std::nullopt);
  // Even without a bundle, the context verifies the peer and allows nothing older than TLS 1.2.
  EXPECT_EQ(SSL_CTX_get_verify_mode(plain.native_handle()), SSL_VERIFY_PEER);
  EXPECT_GE(SSL_CTX_get_min_proto_version(plain.native_handle()), TLS1_2_VERSION);

  boost::asio::ssl::context with_bundle = create_agent_ssl_context(bundle);
  // The test CA adds exactly one certificate on top of the baseline store.
  EXPECT_EQ(trusted_certificates(with_bundle), trusted_certificates(plain) + 1);

  // Without the file (or with a directory in its place) the platform default stands alone.
  for (const auto& absent : {dir.path() / "missing.pem", dir.path()}) {
    boost::asio::ssl::context fallback = create_agent_ssl_context(absent);
    EXPECT_EQ(trusted_certificates(fallback), trusted_certificates(plain));
  }

  ScopedEnv env;
  env.set("TESSOVAR_CA_BUNDLE", bundle.string());
  // With no argument, the bundle path is taken from TESSOVAR_CA_BUNDLE.
  boost::asio::ssl::context from_environment = create_agent_ssl_context();
  EXPECT_EQ(trusted_certificates(from_environment), trusted_certificates(plain) + 1);
}

TEST(AgentTls, UnreadableBundleIsAnError) {
  TempDir dir;
  // A PEM header with a body that is not base64 makes a file that exists but cannot be read.
  // Unlike a missing file, it raises instead of falling back.
  const auto bundle = write_file(dir / "bundle.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
  try {
    create_agent_ssl_context(bundle);
    // Reached only when no exception was thrown. The expected error message names the bundle path.
    ADD_FAILURE() << "accepted";
  } catch (const core::RuntimeError& error) {
    EXPECT_EQ(error.what(), "agent CA bundle cannot be loaded: " + bundle.string());
  }
}

}  // namespace
}  // namespace tessovar::agent
