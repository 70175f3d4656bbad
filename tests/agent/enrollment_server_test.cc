// End to end: the agent's enrollment client against the reference server, with a real
// registry and real audit files in a temporary directory.

#include "tessovar/agent/device_auth.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/env_fixtures.h"
#include "support/test_pki.h"
#include "tessovar/agent/identity.h"
#include "tessovar/core/device_keys.h"
#include "tessovar/core/errors.h"
#include "tessovar/server/admin_server.h"
#include "tessovar/server/audit.h"
#include "tessovar/server/device_store.h"
#include "tessovar/server/http_api.h"

namespace tessovar::agent {
namespace {

using core::Json;
using testing::TempDir;

// Treats the audit log as one JSON document per line, kept in file order; a missing file gives an
// empty vector because the first getline already fails.
std::vector<Json> audit_records(const std::filesystem::path& path) {
  std::vector<Json> records;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) records.push_back(core::parse_json(line));
  return records;
}

// Reads the raw bytes so the secret search sees exactly what was written, not parsed fields.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The reference server on its own thread, serving a registry and an audit log in `dir`.
class ServerUnderTest {
 public:
  // Members are built in declaration order, so store_ and audit_ exist before api_ is given them;
  // the server is created last, after its routes are registered, and then run on its own thread.
  ServerUnderTest(const std::filesystem::path& dir, const testing::TestPki* pki)
      : store_(dir / "devices.sqlite3"), audit_(dir / "audit.jsonl"), api_(store_, audit_) {
    server::AdminServerOptions options;
    // Port 0 leaves the choice of a free port to the OS; url() asks the server for the port it
    // actually bound.
    options.listen = {"127.0.0.1", 0};
    // With a PKI the server uses TLS with the loopback certificate; without one it serves plain
    // HTTP, which has to be enabled explicitly.
    if (pki) {
      options.cert_file = pki->loopback.cert;
      options.key_file = pki->loopback.key;
    } else {
      options.insecure_http = true;
    }
    server::HttpRouter router;
    api_.add_routes(router);
    server_ = std::make_unique<server::AdminServer>(std::move(options), std::move(router));
    thread_ = std::thread([this] { server_->run(); });
  }
  // stop() comes before join() so the loop started by run() on thread_ can end; join() then waits
  // for that thread.
  ~ServerUnderTest() {
    server_->stop();
    thread_.join();
  }

  // Defaults to wss for the TLS server; the plain HTTP test passes "ws".
  std::string url(const char* scheme = "wss") const {
    return std::string(scheme) + "://localhost:" + std::to_string(server_->port()) + "/agent/ws";
  }
  const server::DeviceStore& store() const { return store_; }
  const std::filesystem::path& audit_path() const { return audit_.path(); }

 private:
  server::DeviceStore store_;
  server::AuditLog audit_;
  server::AgentHttpApi api_;
  std::unique_ptr<server::AdminServer> server_;
  std::thread thread_;
};

// One fixed node identifier for every test, so the registry checks all look up the same device.
constexpr const char* NODE = "node_00112233445566778899aabbccddeeff";

class EnrollmentServerTest : public ::testing::Test {
 protected:
  // The PKI is built once and shared by the suite; each test still gets its own data directory and
  // server through data_ and server_.
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir;
    pki_ = new testing::TestPki(testing::make_test_pki(pki_dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pki_dir_;
  }

  // Adds the suite's test CA so the internal client accepts the loopback certificate.
  internal::DeviceAuthSettings settings() const {
    internal::DeviceAuthSettings result;
    result.extra_ca_file = pki_->ca_cert.string();
    return result;
  }
  // Each call creates a fresh enrollment in the registry and returns its code.
  std::string new_code() const { return server_.store().create_enrollment().enrollment_code; }
  std::string enroll(const std::string& code, const std::string& public_key) {
    // The false argument keeps plain HTTP disallowed, which is fine because url() gives wss here.
    return internal::enroll_device(server_.url(), NODE, code, public_key, false, settings());
  }
  void register_key(const std::string& secret, const std::string& public_key) {
    internal::register_device_key(server_.url(), NODE, secret, public_key, false, settings());
  }
  // No audit record may carry a code, a secret or a key.
  void expect_audit_free_of(const std::vector<std::string>& secrets) {
    // Searching the whole file finds a secret in any field, nested details included.
    std::string text = file_text(server_.audit_path());
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "audit file holds a secret";
    }
  }

  static TempDir* pki_dir_;
  static testing::TestPki* pki_;
  // data_ is declared before server_, so the directory exists before the server opens its files in
  // it, and the server is destroyed, stopped and joined, before the directory goes.
  TempDir data_;
  ServerUnderTest server_{data_.path(), pki_};
};
// Both pointers stay null until SetUpTestSuite runs.
TempDir* EnrollmentServerTest::pki_dir_ = nullptr;
testing::TestPki* EnrollmentServerTest::pki_ = nullptr;

TEST_F(EnrollmentServerTest, EnrollsWithKeyAndAuditsWithoutSecrets) {
  std::string code = new_code();
  core::DeviceKeyPair keys = core::generate_device_keypair();
  std::string secret = enroll(code, keys.public_key);
  EXPECT_EQ(secret.rfind("dev_", 0), 0u);
  // Enrolling with a public key gives auth version 3; a secret-only enrollment later gives 1, and
  // a node that never enrolled gives 0.
  EXPECT_EQ(server_.store().device_auth_version(NODE), 3);

  // The code is spent: a second enrollment is refused with the registry's 403.
  EXPECT_EQ(
      [&] {
        try {
          enroll(code, keys.public_key);
        } catch (const core::RuntimeError& error) {
          return std::string(error.what());
        }
        return std::string("no error");
      }(),
      "agent enrollment rejected with HTTP 403");

  auto records = audit_records(server_.audit_path());
  // Two records: the successful enrollment, then the refused retry.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["tool"], "agent.enroll");
  EXPECT_EQ(records[0]["node_id"], NODE);
  EXPECT_EQ(records[0]["ok"], true);
  EXPECT_EQ(records[0]["details"]["status"], 200);
  EXPECT_EQ(records[1]["ok"], false);
  EXPECT_EQ(records[1]["error_type"], "PermissionError");
  EXPECT_EQ(records[1]["details"]["reason"], "enrollment code has already been used");
  // The private key is checked as well, to show it never reaches the server's audit file.
  expect_audit_free_of({code, secret, keys.public_key, keys.private_key});
}

TEST_F(EnrollmentServerTest, RefusalsMapTo400And403) {
  struct Case {
    std::string code;
    std::string public_key;
    const char* message;
  };
  // An unknown code gives 403, a valid code with a malformed key gives 400, and a valid code with
  // a trailing space gives 403 because the code is not trimmed.
  const Case cases[] = {
      {"enr_unknown", "", "agent enrollment rejected with HTTP 403"},
      {new_code(), "not-a-key", "agent enrollment rejected with HTTP 400"},
      {new_code() + " ", "", "agent enrollment rejected with HTTP 403"},
  };
  for (const Case& c : cases) {
    try {
      enroll(c.code, c.public_key);
      ADD_FAILURE() << "accepted " << c.code;
    } catch (const core::RuntimeError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // No refusal registers the device, yet each one writes an audit record, three in all.
  EXPECT_EQ(server_.store().device_auth_version(NODE), 0);
  EXPECT_EQ(audit_records(server_.audit_path()).size(), 3u);
}

TEST_F(EnrollmentServerTest, SecretOnlyCredentialIsUpgradedByKeyRegistration) {
  TempDir state;
  // An empty public key enrolls with the secret alone.
  std::string secret = enroll(new_code(), "");
  save_device_secret(state.path(), NODE, secret);  // a schema 1 credential: secret only
  EXPECT_EQ(server_.store().device_auth_version(NODE), 1);
  ASSERT_TRUE(load_device_private_key(state.path(), NODE).empty());

  core::DeviceKeyPair keys = core::generate_device_keypair();
  register_key(load_device_secret(state.path(), NODE), keys.public_key);
  // Only after the server accepts the key is the private key saved, which rewrites the credential
  // as schema 2.
  save_device_secret(state.path(), NODE, secret, keys.private_key);
  EXPECT_EQ(server_.store().device_auth_version(NODE), 3);
  EXPECT_EQ(load_device_private_key(state.path(), NODE), keys.private_key);
  EXPECT_EQ(core::parse_json(file_text(credential_path(state.path())))["schema"], 2);

  // The same key again is confirmed again; another key, or a wrong secret, is refused.
  register_key(secret, keys.public_key);
  auto refused = [&](const std::string& with_secret, const std::string& key) {
    try {
      register_key(with_secret, key);
    } catch (const core::RuntimeError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(refused(secret, core::generate_device_keypair().public_key),
            "device key registration rejected with HTTP 403");
  EXPECT_EQ(refused(secret + "x", keys.public_key),
            "device key registration rejected with HTTP 403");
  EXPECT_EQ(refused("", keys.public_key), "device key registration rejected with HTTP 403");
  // Only the malformed key gives 400; a different key, an altered secret or an empty one all give
  // 403.
  EXPECT_EQ(refused(secret, "short"), "device key registration rejected with HTTP 400");

  auto records = audit_records(server_.audit_path());
  // Seven records: the enrollment, the first and the repeated registration, then the four
  // refusals, the last of which is the malformed key, logged as ValueError.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[1]["tool"], "agent.register_key");
  EXPECT_EQ(records[1]["ok"], true);
  EXPECT_EQ(records[6]["error_type"], "ValueError");
  expect_audit_free_of({secret, keys.public_key, keys.private_key});
}

TEST_F(EnrollmentServerTest, PublicClientTrustsTheServerThroughTheDefaultStore) {
  testing::ScopedEnv env;
  // Points OpenSSL's default CA file at the test CA and clears the CA directory, so the public
  // client, called with no extra settings, can trust the server only through the default store.
  env.set("SSL_CERT_FILE", pki_->ca_cert.string()).set("SSL_CERT_DIR", std::nullopt);
  EXPECT_EQ(enroll_device(server_.url(), NODE, new_code()).rfind("dev_", 0), 0u);
}

TEST(EnrollmentServerPlain, LoopbackHttpOnlyWithThePermission) {
  TempDir data;
  ServerUnderTest server(data.path(), nullptr);
  std::string code = server.store().create_enrollment().enrollment_code;
  // Without the permission a ws URL is refused with InvalidArgument; the same code then enrolls,
  // so the refusal did not spend it.
  EXPECT_THROW(enroll_device(server.url("ws"), NODE, code), core::InvalidArgument);
  EXPECT_EQ(enroll_device(server.url("ws"), NODE, code, "", true).rfind("dev_", 0), 0u);
}

}  // namespace
}  // namespace tessovar::agent
