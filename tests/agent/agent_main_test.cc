/*
 * Tests the agent's start-up and its run loop. AgentRuntimeConfig::validate is checked against a
 * table of cases whose pairings also show which rule fires first. prepare_agent runs against a
 * real TLS enrollment server, built from the administration server's HTTP handlers over a device
 * store and an audit log in a temporary directory; the tests check which files appear in the state
 * directory and how many enroll and key requests arrive. run_agent runs on an io_context against a
 * scripted server that plays the version 3 challenge handshake, and is stopped through a
 * cancellation signal. Broker selection is checked per platform through a fake platform, using a
 * real macOS broker on a Unix socket.
 */
#include "tessovar/agent/agent_main.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/scripted_server.h"
#include "support/env_fixtures.h"
#include "support/fake_platform.h"
#include "support/test_certificates.h"
#include "support/test_pki.h"
#include "tessovar/agent/agent_tls.h"
#include "tessovar/agent/identity.h"
#include "tessovar/broker/broker_protocol.h"
#include "tessovar/broker/local_connection.h"
#include "tessovar/broker/macos_privileged_broker.h"
#include "tessovar/core/device_keys.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/json.h"
#include "tessovar/core/platform.h"
#include "tessovar/server/admin_server.h"
#include "tessovar/server/audit.h"
#include "tessovar/server/device_store.h"
#include "tessovar/server/http_api.h"

namespace tessovar::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::Json;
using testing::ScopedEnv;
using testing::TempDir;

// A wss URL and a state directory that does not exist. The "defaults" case passes with it, so
// validate does not touch the disk.
AgentRuntimeConfig base_config() {
  AgentRuntimeConfig config;
  config.server_url = "wss://server.example/agent";
  config.state_dir = "/nonexistent/state";
  return config;
}

struct ValidationCase {
  const char* name;
  std::function<void(AgentRuntimeConfig&)> change;
  const char* message;  // nullptr: the configuration is valid
};

std::string validation_outcome(const AgentRuntimeConfig& config) {
  try {
    const AgentRuntimeConfig& same = config.validate();
    // validate returns a reference to the same record, so a call can chain on it. A copy would
    // show up as an unexpected message.
    return &same == &config ? "" : "<validate returned another record>";
  } catch (const core::InvalidArgument& error) {
    return error.what();
  }
}

TEST(AgentRuntimeConfigTest, ValidationRulesInOrder) {
  constexpr const char* TRANSPORT =
      "agent transport requires wss://; ws:// is allowed only for explicit loopback development";
  constexpr const char* RECONNECT = "reconnect_seconds must be positive";
  constexpr const char* HEARTBEAT = "heartbeat_seconds must be positive";
  constexpr const char* BOTH = "configure either TCP or Unix privileged broker, not both";
  constexpr const char* HOST = "privileged broker host must be loopback";
  constexpr const char* PORT = "privileged broker port is invalid";
  constexpr const char* AUTH = "privileged broker auth file is required";
  constexpr const char* ABSOLUTE = "privileged broker socket path must be absolute";
  constexpr const char* ENDPOINT =
      "privileged broker endpoint is required when auth file is configured";
  // Sets host, port and an auth file together, so only the host and port rules decide the outcome.
  auto tcp = [](const char* host, std::int64_t port) {
    return [=](AgentRuntimeConfig& c) {
      c.privileged_broker_host = host;
      c.privileged_broker_port = port;
      c.privileged_broker_auth_file = "/etc/tessovar/broker.key";
    };
  };
  const std::vector<ValidationCase> cases = {
      {"defaults", [](AgentRuntimeConfig&) {}, nullptr},
      {"wss upper case", [](AgentRuntimeConfig& c) { c.server_url = "WSS://server.example/a"; },
       nullptr},
      {"https", [](AgentRuntimeConfig& c) { c.server_url = "https://server.example/a"; },
       TRANSPORT},
      {"ws loopback without permission",
       [](AgentRuntimeConfig& c) { c.server_url = "ws://127.0.0.1:8000/agent"; }, TRANSPORT},
      {"ws loopback with the enrollment permission only",
       [](AgentRuntimeConfig& c) {
         c.server_url = "ws://localhost:8000/agent";
         c.allow_insecure_loopback_enrollment = true;
       },
       TRANSPORT},
      {"ws loopback with the transport permission",
       [](AgentRuntimeConfig& c) {
         // With the permission, a bracketed IPv6 loopback is accepted. A remote host is refused
         // even with the permission.
         c.server_url = "ws://[::1]:8000/agent";
         c.allow_insecure_loopback_transport = true;
       },
       nullptr},
      {"ws remote with the transport permission",
       [](AgentRuntimeConfig& c) {
         c.server_url = "ws://server.example/agent";
         c.allow_insecure_loopback_transport = true;
       },
       TRANSPORT},
      {"transport checked before intervals",
       [](AgentRuntimeConfig& c) {
         // Both the URL and the interval are wrong, and the transport message wins, so transport
         // is checked first.
         c.server_url = "ws://server.example/agent";
         c.reconnect_seconds = 0;
       },
       TRANSPORT},
      {"reconnect 0", [](AgentRuntimeConfig& c) { c.reconnect_seconds = 0; }, RECONNECT},
      {"reconnect negative", [](AgentRuntimeConfig& c) { c.reconnect_seconds = -1; }, RECONNECT},
      {"reconnect NaN", [](AgentRuntimeConfig& c) { c.reconnect_seconds = std::nan(""); },
       RECONNECT},
      {"reconnect tiny", [](AgentRuntimeConfig& c) { c.reconnect_seconds = 0.001; }, nullptr},
      {"heartbeat negative", [](AgentRuntimeConfig& c) { c.heartbeat_seconds = -0.5; }, HEARTBEAT},
      {"heartbeat 0", [](AgentRuntimeConfig& c) { c.heartbeat_seconds = 0; }, HEARTBEAT},
      {"reconnect checked before heartbeat",
       [](AgentRuntimeConfig& c) { c.reconnect_seconds = c.heartbeat_seconds = 0; }, RECONNECT},
      {"tcp localhost", tcp("localhost", 18766), nullptr},
      {"tcp ::1", tcp("::1", 18766), nullptr},
      {"tcp 127.0.0.1", tcp("127.0.0.1", 18766), nullptr},
      {"tcp 127.0.0.2", tcp("127.0.0.2", 18766), HOST},
      {"tcp LOCALHOST", tcp("LOCALHOST", 18766), HOST},
      {"tcp 0.0.0.0", tcp("0.0.0.0", 18766), HOST},
      {"tcp port without host", tcp("", 18766), HOST},
      {"tcp host checked before port", tcp("example.com", 1), HOST},
      {"tcp port 1023", tcp("127.0.0.1", 1023), PORT},
      {"tcp port 1024", tcp("127.0.0.1", 1024), nullptr},
      {"tcp port 65535", tcp("127.0.0.1", 65535), nullptr},
      {"tcp port 65536", tcp("127.0.0.1", 65536), PORT},
      {"tcp port 0", tcp("127.0.0.1", 0), PORT},
      {"tcp port negative", tcp("127.0.0.1", -18766), PORT},
      {"tcp port 80", tcp("127.0.0.1", 80), PORT},
      {"tcp without auth file",
       [](AgentRuntimeConfig& c) {
         // A TCP endpoint with no auth file fails only after the host and port pass. The next case
         // shows a bad port reported before the missing file.
         c.privileged_broker_host = "127.0.0.1";
         c.privileged_broker_port = 18766;
       },
       AUTH},
      {"tcp port checked before auth file",
       [](AgentRuntimeConfig& c) {
         c.privileged_broker_host = "127.0.0.1";
         c.privileged_broker_port = 80;
       },
       PORT},
      {"tcp and unix",
       [&](AgentRuntimeConfig& c) {
         tcp("127.0.0.1", 18766)(c);
         c.privileged_broker_socket = "/var/run/tessovar-broker.sock";
       },
       BOTH},
      {"tcp port alone and unix",
       [](AgentRuntimeConfig& c) {
         // A port alone, with no host, plus a socket is already "both", so the either-or check
         // counts any TCP field as configured.
         c.privileged_broker_port = 18766;
         c.privileged_broker_socket = "/var/run/tessovar-broker.sock";
       },
       BOTH},
      {"unix",
       [](AgentRuntimeConfig& c) {
         c.privileged_broker_socket = "/var/run/tessovar-broker.sock";
         // Only the socket path must be absolute. A relative auth file is accepted.
         c.privileged_broker_auth_file = "relative/key/is/fine";
       },
       nullptr},
      {"unix relative",
       [](AgentRuntimeConfig& c) {
         c.privileged_broker_socket = "run/broker.sock";
         c.privileged_broker_auth_file = "/etc/key";
       },
       ABSOLUTE},
      {"unix empty path",
       [](AgentRuntimeConfig& c) {
         // An empty socket path counts as configured, since the optional is set, and fails the
         // absolute-path rule instead of being ignored.
         c.privileged_broker_socket = "";
         c.privileged_broker_auth_file = "/etc/key";
       },
       ABSOLUTE},
      {"unix without auth file",
       [](AgentRuntimeConfig& c) { c.privileged_broker_socket = "/run/broker.sock"; }, AUTH},
      {"auth file alone", [](AgentRuntimeConfig& c) { c.privileged_broker_auth_file = "/etc/key"; },
       ENDPOINT},
      {"intervals checked before brokers",
       [](AgentRuntimeConfig& c) {
         // A bad interval is reported before the broker rules.
         c.heartbeat_seconds = 0;
         c.privileged_broker_auth_file = "/etc/key";
       },
       HEARTBEAT},
  };
  for (const ValidationCase& c : cases) {
    AgentRuntimeConfig config = base_config();
    c.change(config);
    // Each case starts from a fresh base config. An empty expected message means validation passed
    // and returned the same record.
    EXPECT_EQ(validation_outcome(config), c.message ? c.message : "") << c.name;
  }
}

// What an error of the given type says; "<no error>" when the call succeeds.
template <typename Error, typename F>
std::string error_message(F call) {
  try {
    call();
  } catch (const Error& error) {
    return error.what();
  }
  return "<no error>";
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // next line runs.
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The administration server's enrollment half (its own HTTP handlers on a real device registry
// and audit log) on loopback over TLS, counting the requests of each kind.
class EnrollmentServer {
 public:
  // Declaration order matters. store_, audit_ and api_ are built before server_ and destroyed
  // after it, and the destructor stops and joins the server thread before any of them go away.
  EnrollmentServer(const fs::path& dir, const testing::TestPki& pki)
      : store_(dir / "devices.sqlite3"),
        audit_(dir / "audit.jsonl"),
        api_(store_, audit_),
        server_(options(pki), router()) {
    // The server runs on its own thread because prepare_agent blocks the test thread while it
    // enrolls.
    thread_ = std::thread([this] { server_.run(); });
  }
  ~EnrollmentServer() {
    server_.stop();
    thread_.join();
  }

  const server::DeviceStore& store() const { return store_; }
  int enroll_requests() const { return enroll_requests_.load(); }
  int key_requests() const { return key_requests_.load(); }
  // The URL names localhost while the server listens on 127.0.0.1.
  std::string url() const { return "wss://localhost:" + std::to_string(server_.port()) + "/agent"; }

 private:
  static server::AdminServerOptions options(const testing::TestPki& pki) {
    server::AdminServerOptions options;
    // Port 0 lets the OS pick a free port; url() reads it back through server_.port().
    options.listen = {"127.0.0.1", 0};
    options.cert_file = pki.loopback.cert;
    options.key_file = pki.loopback.key;
    return options;
  }

  server::HttpRouter router() {
    server::HttpRouter router;
    // Each request is counted before the real handler runs. The counters are atomic because the
    // handlers run on the server thread while the test reads them from its own thread.
    router.add("POST", std::string(server::ENROLL_ROUTE), [this](const server::HttpRequest& r) {
      ++enroll_requests_;
      return api_.enroll(r);
    });
    router.add("POST", std::string(server::KEY_ROUTE), [this](const server::HttpRequest& r) {
      ++key_requests_;
      return api_.register_key(r);
    });
    return router;
  }

  server::DeviceStore store_;
  server::AuditLog audit_;
  server::AgentHttpApi api_;
  std::atomic<int> enroll_requests_{0};
  std::atomic<int> key_requests_{0};
  server::AdminServer server_;
  std::thread thread_;
};

class AgentStartupTest : public ::testing::Test {
 protected:
  // pki_ must exist before server_, which takes its certificates. The environment is set only
  // afterwards, in the body.
  AgentStartupTest() : pki_(testing::make_test_pki(dir_.path())), server_(dir_.path(), pki_) {
    // Enrollment trusts the default store only; the test CA becomes that store.
    env_.set("SSL_CERT_FILE", pki_.ca_cert.string())
        .set("SSL_CERT_DIR", std::nullopt)
        .set(std::string(ENROLLMENT_CODE_ENV), std::nullopt);
  }

  AgentRuntimeConfig config() const {
    AgentRuntimeConfig config;
    config.server_url = server_.url();
    config.state_dir = state_dir();
    return config;
  }

  fs::path state_dir() const { return dir_ / "state"; }

  // Creates a one-time code directly in the store, without going through HTTP.
  std::string new_code() const { return server_.store().create_enrollment().enrollment_code; }

  Json credential() const { return core::parse_json(read_text(credential_path(state_dir()))); }

  TempDir dir_;
  testing::TestPki pki_;
  EnrollmentServer server_;
  ScopedEnv env_;
};

TEST_F(AgentStartupTest, FirstStartWithoutCodeWritesOnlyTheNodeFile) {
  constexpr const char* NOT_ENROLLED = "device is not enrolled; provide a one-time enrollment code";
  // Without a code, start-up fails, but the node identity file has already been written. That file
  // is the only thing left in the state directory.
  EXPECT_EQ(error_message<core::RuntimeError>([&] { prepare_agent(config()); }), NOT_ENROLLED);
  EXPECT_EQ(names_in(state_dir()), std::set<std::string>{"node.json"});

  // A configured code file decides alone: missing, it gives no code even with the variable set.
  env_.set(std::string(ENROLLMENT_CODE_ENV), new_code());
  AgentRuntimeConfig with_file = config();
  with_file.enrollment_code_file = dir_ / "missing-code";
  EXPECT_EQ(error_message<core::RuntimeError>([&] { prepare_agent(with_file); }), NOT_ENROLLED);
  EXPECT_EQ(names_in(state_dir()), std::set<std::string>{"node.json"});
  EXPECT_EQ(server_.enroll_requests(), 0);
}

TEST_F(AgentStartupTest, FirstStartWithCodeFileEnrollsAndDeletesTheFile) {
  AgentRuntimeConfig cfg = config();
  cfg.enrollment_code_file = dir_ / "enrollment-code";
  // Spaces and a newline around the code are trimmed; the enrollment below succeeds with them
  // present.
  write_text(*cfg.enrollment_code_file, "  " + new_code() + "\n");

  const PreparedAgent prepared = prepare_agent(cfg);
  // The code file is deleted after a successful enrollment. The key travels with the enrollment,
  // so no separate key request is made.
  EXPECT_FALSE(fs::exists(*cfg.enrollment_code_file));
  EXPECT_EQ(server_.enroll_requests(), 1);
  EXPECT_EQ(server_.key_requests(), 0);

  const std::string node_id = load_or_create_node_id(state_dir());
  EXPECT_EQ(prepared.core.node_id(), node_id);
  const Json stored = credential();
  // A schema 2 credential stores the device secret and the private key together.
  EXPECT_EQ(stored["schema"], 2);
  EXPECT_EQ(stored["node_id"], node_id);
  EXPECT_EQ(stored["device_secret"], prepared.device_secret);
  EXPECT_EQ(stored["device_private_key"], prepared.private_key);
  // 43 characters is the unpadded base64url length of a 32-byte seed: 32 * 8 / 6 rounds up to 43.
  EXPECT_EQ(prepared.private_key.size(), 43u);
  // The server holds the public key of the stored private key.
  const std::string NONCE(32, 'n');
  EXPECT_EQ(server_.store().device_auth_version(node_id), 3);
  // A signature made with the stored private key verifies on the server, which proves the server
  // holds the matching public key.
  const std::string signature = core::sign_device_challenge(prepared.private_key, node_id, NONCE);
  EXPECT_TRUE(server_.store().verify_device_signature(node_id, NONCE, signature));

  // The next start is enrolled with a key: no network, nothing written.
  const std::string before = read_text(credential_path(state_dir()));
  const PreparedAgent again = prepare_agent(cfg);
  EXPECT_EQ(again.device_secret, prepared.device_secret);
  EXPECT_EQ(again.private_key, prepared.private_key);
  EXPECT_EQ(read_text(credential_path(state_dir())), before);
  EXPECT_EQ(server_.enroll_requests(), 1);
  EXPECT_EQ(server_.key_requests(), 0);
}

TEST_F(AgentStartupTest, CodeFromTheEnvironmentEnrollsAndStays) {
  const std::string code = new_code();
  env_.set(std::string(ENROLLMENT_CODE_ENV), " " + code + " ");
  const PreparedAgent prepared = prepare_agent(config());
  EXPECT_EQ(credential()["schema"], 2);
  EXPECT_EQ(prepared.private_key.size(), 43u);
  // The variable is left as it was: prepare_agent trims the code for use but does not unset or
  // rewrite the environment.
  EXPECT_STREQ(::getenv(std::string(ENROLLMENT_CODE_ENV).c_str()), (" " + code + " ").c_str());
}

TEST_F(AgentStartupTest, RefusedEnrollmentWritesNoCredentialAndKeepsTheCodeFile) {
  AgentRuntimeConfig cfg = config();
  cfg.enrollment_code_file = dir_ / "enrollment-code";
  // An invalid code is refused with HTTP 403. No credential is written, and the code file is kept
  // so a corrected run can retry.
  write_text(*cfg.enrollment_code_file, "not-a-valid-code");
  EXPECT_EQ(error_message<core::RuntimeError>([&] { prepare_agent(cfg); }),
            "agent enrollment rejected with HTTP 403");
  EXPECT_EQ(names_in(state_dir()), std::set<std::string>{"node.json"});
  EXPECT_TRUE(fs::exists(*cfg.enrollment_code_file));
}

TEST_F(AgentStartupTest, InsecureTransportAloneDoesNotAllowHttpEnrollment) {
  AgentRuntimeConfig cfg = config();
  // The port is never contacted, because the HTTPS check for enrollment fails before any
  // connection.
  cfg.server_url = "ws://localhost:9/agent";
  cfg.allow_insecure_loopback_transport = true;
  env_.set(std::string(ENROLLMENT_CODE_ENV), new_code());
  EXPECT_EQ(error_message<core::InvalidArgument>([&] { prepare_agent(cfg); }),
            "agent enrollment requires HTTPS; insecure HTTP is allowed only for explicit "
            "loopback development");
}

TEST_F(AgentStartupTest, SchemaOneCredentialRegistersExactlyOneKey) {
  // Builds a schema 1 credential by enrolling directly in the store and saving only the secret,
  // with no key.
  const std::string node_id = load_or_create_node_id(state_dir());
  server::EnrollDeviceArgs args;
  args.node_id = node_id;
  args.enrollment_code = new_code();
  const std::string secret = server_.store().enroll_device(args).device_secret;
  save_device_secret(state_dir(), node_id, secret);
  ASSERT_EQ(credential()["schema"], 1);

  const PreparedAgent prepared = prepare_agent(config());
  // Start-up upgrades the credential to schema 2 with exactly one key request and keeps the
  // original secret.
  EXPECT_EQ(server_.key_requests(), 1);
  EXPECT_EQ(server_.enroll_requests(), 0);
  const Json stored = credential();
  EXPECT_EQ(stored["schema"], 2);
  EXPECT_EQ(stored["device_secret"], secret);
  EXPECT_EQ(stored["device_private_key"], prepared.private_key);
  EXPECT_EQ(prepared.device_secret, secret);
  EXPECT_EQ(prepared.private_key.size(), 43u);
  EXPECT_EQ(server_.store().device_auth_version(node_id), 3);

  // Once a key is stored, a later start sends no further key request.
  prepare_agent(config());
  EXPECT_EQ(server_.key_requests(), 1);
}

TEST_F(AgentStartupTest, CredentialOfAnotherNodeStopsStartUp) {
  load_or_create_node_id(state_dir());
  // A credential saved under another node id stops start-up before any network use.
  save_device_secret(state_dir(), "node_someone_else", "secret");
  EXPECT_EQ(error_message<core::InvalidArgument>([&] { prepare_agent(config()); }),
            "credential node_id does not match local node identity");
}

// A damaged key ends start-up before any connection: run_agent fails without the listener
// ever seeing a connection.
TEST_F(AgentStartupTest, DamagedKeyStopsStartUpBeforeAnyConnection) {
  asio::io_context io;
  // A listener that never accepts. The agent is pointed at it so that any connection attempt would
  // leave a pending connection.
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  AgentRuntimeConfig cfg = config();
  cfg.server_url = "wss://localhost:" + std::to_string(listener.local_endpoint().port()) + "/a";
  const std::string node_id = load_or_create_node_id(state_dir());
  // A seed one byte short of the 32 bytes an Ed25519 private key needs.
  const std::vector<std::uint8_t> short_seed(31, 7);
  struct Case {
    std::string key;
    const char* message;  // nullptr: the decoder's own message
  };
  for (const Case& c :
       {Case{core::base64url_encode(short_seed), "invalid Ed25519 private key length"},
        Case{"!!not base64!!", nullptr}}) {
    save_device_secret(state_dir(), node_id, "secret", c.key);
    const std::string message = error_message<core::InvalidArgument>([&] { prepare_agent(cfg); });
    if (c.message) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_NE(message, "<no error>");
    }
    // run_agent fails with the same error. io.restart() is needed because the previous io.run()
    // left the context stopped.
    std::future<void> run = asio::co_spawn(io, run_agent(cfg), asio::use_future);
    io.restart();
    io.run();
    EXPECT_THROW(run.get(), core::InvalidArgument);
  }
  // A non-blocking accept that returns would_block proves the agent never connected.
  listener.non_blocking(true);
  boost::system::error_code error;
  listener.accept(error);
  EXPECT_EQ(error, asio::error::would_block);
  EXPECT_EQ(server_.enroll_requests() + server_.key_requests(), 0);
}

// run_agent as a whole: start-up on its worker thread, then the session loop against a scripted
// server over TLS, until the task is cancelled.
class RunAgentTest : public ::testing::Test {
 protected:
  // The scripted server's CA is written to disk for the agent's TLS context. The saved credential
  // holds keys_.private_key, so the handshake can be checked against keys_.public_key.
  RunAgentTest() : certificates_(testing::make_test_certificates()), server_(io_, &certificates_) {
    write_text(dir_ / "ca.pem", certificates_.ca_pem);
    node_id_ = load_or_create_node_id(state_dir());
    save_device_secret(state_dir(), node_id_, "device-secret", keys_.private_key);
    transport_.tls_context =
        std::make_shared<asio::ssl::context>(create_agent_ssl_context(dir_.path() / "ca.pem"));
    env_.set(std::string(ENROLLMENT_CODE_ENV), std::nullopt);
  }

  fs::path state_dir() const { return dir_ / "state"; }

  AgentRuntimeConfig config() const {
    AgentRuntimeConfig config;
    config.server_url = server_.url("localhost");
    config.state_dir = state_dir();
    // A short reconnect delay keeps retries within the test's time limit.
    config.reconnect_seconds = 0.05;
    return config;
  }

  // Starts run_agent; its end is recorded in agent_done_ and agent_error_.
  void start_agent(const AgentRuntimeConfig& config) {
    // The completion handler is bound to cancel_'s slot, so cancel_.emit reaches run_agent. The
    // handler records how the task ended.
    asio::co_spawn(io_, run_agent(config, transport_),
                   asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr error) {
                     agent_done_ = true;
                     agent_error_ = error;
                   }));
  }

  // Runs the event loop until both the agent and the script have ended, for at most 60 s.
  // Returns the script's failure, empty when it succeeded.
  std::string run(asio::awaitable<void> script) {
    bool script_done = false;
    std::string script_failure;
    asio::co_spawn(io_, std::move(script), [&](std::exception_ptr error) {
      script_done = true;
      try {
        if (error) std::rethrow_exception(error);
      } catch (const std::exception& failure) {
        script_failure = failure.what();
      }
    });
    // At most 60 seconds of event loop. A task that has not ended by then is reported instead of
    // hanging the test.
    io_.run_for(std::chrono::seconds(60));
    if (!script_done) return "the script did not end";
    if (!agent_done_) return "the agent did not end";
    return script_failure;
  }

  static void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error("requirement failed: " + what);
  }

  static Json message(const char* type) {
    Json json = Json::object();
    json["type"] = type;
    return json;
  }

  // The server's side of a version 3 handshake; returns the hello that follows it.
  asio::awaitable<Json> authenticate(testing::ServerPeer& peer) {
    const std::string nonce = "challenge-nonce-0123456789abcdefghijklmn";
    Json challenge = message("auth_challenge");
    challenge["nonce"] = nonce;
    co_await peer.send_json(challenge);
    std::optional<Json> answer = co_await peer.read_json();
    require(answer && answer->is_object(), "an auth_response");
    require((*answer)["node_id"] == node_id_, "the node id in the auth_response");
    // The reply must carry a signature and no "proof" field: with a stored key, the agent answers
    // with the key and not the secret.
    require(answer->contains("signature") && !answer->contains("proof"), "a signature");
    // The signature must verify against the public half of the key saved in the constructor.
    require(core::verify_device_challenge(keys_.public_key, node_id_, nonce,
                                          (*answer)["signature"].get<std::string>()),
            "a signature by the stored key");
    Json ok = message("auth_ok");
    ok["version"] = 3;
    co_await peer.send_json(ok);
    std::optional<Json> hello = co_await peer.read_json();
    require(hello.has_value(), "a hello");
    co_return *hello;
  }

  bool ended_by_cancellation() const {
    try {
      if (agent_error_) std::rethrow_exception(agent_error_);
    } catch (const boost::system::system_error& error) {
      // Cancellation surfaces as a system_error with operation_aborted. Any other exception, or
      // none, counts as not cancelled.
      return error.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
  }

  TempDir dir_;
  ScopedEnv env_;
  testing::TestCertificates certificates_;
  core::DeviceKeyPair keys_ = core::generate_device_keypair();
  std::string node_id_;
  TransportOptions transport_;
  asio::cancellation_signal cancel_;
  bool agent_done_ = false;
  std::exception_ptr agent_error_;
  // io_ is declared before server_, which is built on it, so server_ is destroyed first.
  asio::io_context io_;
  testing::ScriptedServer server_;
};

TEST_F(RunAgentTest, ServesRequestsWithTheStoredKeyUntilCancelled) {
  start_agent(config());
  Json hello;
  Json response;
  bool connection_ended = false;
  const std::string failure = run([&]() -> asio::awaitable<void> {
    std::unique_ptr<testing::ServerPeer> peer = co_await server_.accept();
    require(peer != nullptr, "a connection");
    hello = co_await authenticate(*peer);
    Json request = Json::object();
    request["protocol"] = 1;
    request["type"] = "request";
    request["request_id"] = "r1";
    request["method"] = "system_info";
    request["params"] = Json::object();
    co_await peer->send_json(request);
    std::optional<Json> answer = co_await peer->read_json();
    require(answer.has_value(), "a response");
    response = *answer;
    // Cancel only after a full request and response, so the session has definitely started.
    cancel_.emit(asio::cancellation_type::terminal);
    // The agent leaves: whatever it still sends, the connection then ends.
    for (int i = 0; i < 100; ++i) {
      if (!co_await peer->read()) {
        connection_ended = true;
        break;
      }
    }
  }());
  ASSERT_EQ(failure, "");
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["node_id"], node_id_);
  EXPECT_EQ(response["type"], "response");
  EXPECT_EQ(response["request_id"], "r1");
  EXPECT_EQ(response["ok"], true) << response.dump();
  EXPECT_TRUE(connection_ended);
  EXPECT_TRUE(ended_by_cancellation());
}

// Cancelled while start-up is still at work (here: before its worker thread has reported), the
// agent ends without a session.
TEST_F(RunAgentTest, CancelledDuringStartUpOpensNoSession) {
  start_agent(config());
  // The signal is emitted before io_ runs, so cancellation arrives while start-up is still in
  // progress.
  cancel_.emit(asio::cancellation_type::terminal);
  const std::string failure = run([]() -> asio::awaitable<void> { co_return; }());
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(ended_by_cancellation());
  // No connection is left pending at the scripted server.
  EXPECT_FALSE(server_.take_pending_connection());
}

// Start-up errors reach the caller; the session loop never starts.
TEST_F(RunAgentTest, StartUpFailureEndsTheTask) {
  AgentRuntimeConfig not_enrolled = config();
  // A state directory with no credential, and the code variable is unset, so start-up fails as not
  // enrolled.
  not_enrolled.state_dir = dir_ / "other-state";
  start_agent(not_enrolled);
  const std::string failure = run([]() -> asio::awaitable<void> { co_return; }());
  ASSERT_EQ(failure, "");
  try {
    if (agent_error_) std::rethrow_exception(agent_error_);
    ADD_FAILURE() << "run_agent ended without an error";
  } catch (const core::RuntimeError& error) {
    EXPECT_STREQ(error.what(), "device is not enrolled; provide a one-time enrollment code");
  }
  EXPECT_FALSE(server_.take_pending_connection());
}

// The broker choice on each platform, with a real Unix-socket broker for the macOS rows.
class BrokerChoiceTest : public ::testing::Test {
 protected:
  BrokerChoiceTest() {
    key_file_ = dir_ / "broker.key";
    // Key text that load_broker_authkey accepts. The shorter "abcd" written later is rejected with
    // InvalidArgument.
    write_text(key_file_, "00112233445566778899aabbccddeeff\n");
    socket_path_ = dir_ / "broker.sock";
    // An enrolled device with a key: start-up needs no server.
    const std::string node_id = load_or_create_node_id(state_dir());
    // An enrolled device with a key, so prepare_agent never needs the unreachable server URL.
    save_device_secret(state_dir(), node_id, "secret", core::generate_device_keypair().private_key);
    macos_.system = "Darwin";
    // The macOS rows run as root (euid 0), and the Windows platform also sets its platform class.
    macos_.euid = 0;
    windows_.klass = core::PlatformClass::kWindows;
    windows_.system = "Windows";
  }

  fs::path state_dir() const { return dir_ / "state"; }

  AgentRuntimeConfig unix_config() const {
    AgentRuntimeConfig config;
    config.server_url = "wss://server.example/agent";
    config.state_dir = state_dir();
    config.privileged_broker_socket = socket_path_;
    config.privileged_broker_auth_file = key_file_;
    return config;
  }

  std::string key() const {
    // The key is loaded with the same loader and platform the agent uses, so broker and agent
    // share it.
    return broker::load_broker_authkey(key_file_.string(), broker::BrokerPlatform::kMacOS);
  }

  static std::vector<std::string> hello_modes(const PreparedAgent& prepared) {
    // The privilege modes the agent announces in its hello.
    return prepared.core.hello()["privilege_modes"].get<std::vector<std::string>>();
  }

  TempDir dir_;
  fs::path key_file_;
  fs::path socket_path_;
  test_support::FakePlatform macos_;
  test_support::FakePlatform windows_;
};

// Runs a real macOS broker server on a thread for the lifetime of the object.
class RunningMacBroker {
 public:
  // thread_ is declared last, so server_ and failure_ exist before the thread starts. Any
  // exception from serving is kept instead of terminating the process.
  RunningMacBroker(const fs::path& socket_path, const std::string& key)
      : server_(socket_path.string(), key), thread_([this] {
          try {
            server_.serve_forever();
          } catch (...) {
            failure_ = std::current_exception();
          }
        }) {}
  ~RunningMacBroker() {
    // close() ends serve_forever, so the join below returns.
    server_.close();
    thread_.join();
  }
  // Waits up to 20 seconds for the broker to listen, so the test does not race the thread.
  bool listening() const { return server_.wait_until_listening(20.0); }
  std::exception_ptr failure() const { return failure_; }

 private:
  broker::MacOSPrivilegedBrokerServer server_;
  std::exception_ptr failure_;
  std::thread thread_;
};

TEST_F(BrokerChoiceTest, MacOSWithAReadyBrokerOffersRoot) {
  const core::ScopedPlatform platform(macos_);
  RunningMacBroker broker(socket_path_, key());
  ASSERT_TRUE(broker.listening());
  const PreparedAgent prepared = prepare_agent(unix_config());
  EXPECT_TRUE(prepared.core.privileged_dispatcher());
  // privilege_modes() lists "user" then "root". The hello is compared as a set, so its order is
  // not pinned.
  EXPECT_EQ(prepared.core.privilege_modes(), (std::vector<std::string>{"user", "root"}));
  const std::vector<std::string> modes = hello_modes(prepared);
  EXPECT_EQ(std::set<std::string>(modes.begin(), modes.end()),
            (std::set<std::string>{"root", "user"}));
}

TEST_F(BrokerChoiceTest, MacOSWithoutAReadyBrokerOffersUserOnly) {
  const core::ScopedPlatform platform(macos_);
  {
    // Nothing at the socket path.
    const PreparedAgent prepared = prepare_agent(unix_config());
    EXPECT_FALSE(prepared.core.privileged_dispatcher());
    EXPECT_EQ(hello_modes(prepared), std::vector<std::string>{"user"});
  }
  {
    // A socket left behind by a broker that died: the connection is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    const PreparedAgent prepared = prepare_agent(unix_config());
    EXPECT_FALSE(prepared.core.privileged_dispatcher());
    EXPECT_EQ(hello_modes(prepared), std::vector<std::string>{"user"});
    fs::remove(socket_path_);
  }
  {
    // A broker that answers, but not "ready".
    auto listener = broker::LocalListener::listen_unix(socket_path_.string(), key());
    std::thread peer([&] {
      std::optional<broker::LocalConnection> connection = listener->accept();
      if (!connection) return;
      connection->receive();
      connection->send(Json{{"ok", true}, {"status", "starting"}});
    });
    const PreparedAgent prepared = prepare_agent(unix_config());
    // Joined only after prepare_agent, since the peer thread waits for the agent's connection.
    peer.join();
    EXPECT_FALSE(prepared.core.privileged_dispatcher());
    EXPECT_EQ(prepared.core.privilege_modes(), std::vector<std::string>{"user"});
  }
}

TEST_F(BrokerChoiceTest, MacOSBrokerFailuresOfOtherKindsStopStartUp) {
  const core::ScopedPlatform platform(macos_);
  {
    // A broker that proves another key: authentication failure.
    RunningMacBroker broker(socket_path_, std::string(16, 'k'));
    ASSERT_TRUE(broker.listening());
    EXPECT_THROW(prepare_agent(unix_config()), core::BrokerAuthenticationError);
  }
  AgentRuntimeConfig missing_key = unix_config();
  missing_key.privileged_broker_auth_file = dir_ / "no-such-key";
  // A missing key file is NotFound, and an unusable key text is InvalidArgument; neither falls
  // back to user mode.
  EXPECT_THROW(prepare_agent(missing_key), core::NotFound);
  write_text(key_file_, "abcd");
  EXPECT_THROW(prepare_agent(unix_config()), core::InvalidArgument);
}

TEST_F(BrokerChoiceTest, WindowsUsesTheTcpBrokerWithoutPinging) {
  const core::ScopedPlatform platform(windows_);
  AgentRuntimeConfig config = unix_config();
  config.privileged_broker_socket.reset();
  config.privileged_broker_host = "127.0.0.1";
  // On Windows the TCP broker is chosen without a ping, so the dispatcher exists and root is
  // offered even though nothing listens.
  config.privileged_broker_port = 18766;  // nothing listens there: the client is not pinged
  const PreparedAgent prepared = prepare_agent(config);
  EXPECT_TRUE(prepared.core.privileged_dispatcher());
  EXPECT_EQ(prepared.core.privilege_modes(), (std::vector<std::string>{"user", "root"}));

  // The key is still read on Windows, so a missing key file stops start-up.
  config.privileged_broker_auth_file = dir_ / "no-such-key";
  EXPECT_THROW(prepare_agent(config), core::NotFound);
}

TEST_F(BrokerChoiceTest, LinuxChoosesNoBrokerAndReadsNoKey) {
  // The default fake platform: a Linux host that is not root.
  const test_support::FakePlatform linux_host;  // Linux, not root
  const core::ScopedPlatform platform(linux_host);
  AgentRuntimeConfig config = unix_config();
  // Even with a missing key file, start-up succeeds and no privilege modes are offered, so the key
  // is never read on this platform.
  config.privileged_broker_auth_file = dir_ / "no-such-key";
  const PreparedAgent prepared = prepare_agent(config);
  EXPECT_FALSE(prepared.core.privileged_dispatcher());
  EXPECT_TRUE(prepared.core.privilege_modes().empty());
}

}  // namespace
}  // namespace tessovar::agent
