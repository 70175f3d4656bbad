// End-to-end tests of the `tessovar-agent` program, run as a real process.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/child_process.h"
#include "agent/scripted_server.h"
#include "support/env_fixtures.h"
#include "support/test_certificates.h"
#include "support/test_pki.h"
#include "tessovar/agent/identity.h"
#include "tessovar/core/device_keys.h"
#include "tessovar/core/json.h"
#include "tessovar/server/device_store.h"

namespace tessovar::agent {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::TempDir;

// The two program paths are preprocessor macros, so each test starts the binaries named at build
// time, not whatever is found on PATH.
constexpr const char* AGENT = TESSOVAR_AGENT_PROGRAM;
constexpr const char* SERVER = TESSOVAR_SERVER_PROGRAM;
// Generous bound for anything that should happen promptly; loops poll until it passes.
constexpr double WAIT_SECONDS = 30.0;

// If the file is missing, the stream never opens and the inserted buffer yields nothing, so the
// result is an empty string rather than an exception; the polling loops in the signal test rely on
// this before the command writes its pid file.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream truncates the file and is closed at the end of the statement, so the text
// is on disk before the caller's next step.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Throws std::filesystem::filesystem_error if the directory does not exist, so callers use it only
// where the directory must already be there.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Polls `condition` every 20 ms until it holds or WAIT_SECONDS pass.
template <typename F>
bool eventually(F condition) {
  // The deadline is fixed once, and the condition is checked before every sleep, so a condition
  // that already holds returns true at once. A timeout can overshoot the deadline by at most one
  // 20 ms sleep plus one evaluation.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(WAIT_SECONDS);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Each test gets a fresh TempDir; the agent runs with it as working directory, and its state, home
// and other paths all lie under it, so any file the program creates can be checked by path.
class AgentProgramTest : public ::testing::Test {
 protected:
  // An environment with nothing of the caller's: a home and a state directory in the
  // temporary directory (neither created).
  std::map<std::string, std::string> base_env() const {
    // The state directory here is the same path that state_dir() returns, so the assertions that
    // it is absent check the place the agent was told to use.
    return {{"HOME", (dir_ / "home").string()},
            {"TESSOVAR_STATE_DIR", state_dir().string()},
            {"PATH", "/usr/bin:/bin"}};
  }

  fs::path state_dir() const { return dir_ / "state"; }

  // args is taken by value, so prepending the program path as argv[0] never changes the caller's
  // vector.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args,
                                      const std::map<std::string, std::string>& env) const {
    args.insert(args.begin(), AGENT);
    return std::make_unique<ChildProcess>(args, env, dir_.path());
  }

  TempDir dir_;
};

TEST_F(AgentProgramTest, VersionPrintsAndTouchesNoStateDirectory) {
  // Recorded first: the final check can only show that the default directory was not created when
  // it did not exist beforehand.
  const bool default_dir_existed = fs::exists("/var/lib/tessovar");
  // Run both with TESSOVAR_STATE_DIR and without it. The second pass would fall back to
  // XDG_STATE_HOME, HOME or the default, so all three are checked for absence afterwards.
  for (const bool with_state_dir : {true, false}) {
    std::map<std::string, std::string> env = base_env();
    env["XDG_STATE_HOME"] = (dir_ / "xdg").string();
    if (!with_state_dir) env.erase("TESSOVAR_STATE_DIR");
    // A --server is given too, to show that --version returns at once even when other options
    // would lead to a full start.
    auto agent = start({"--version", "--server", "wss://server.example/agent"}, env);
    EXPECT_EQ(agent->exit_status(), 0);
    EXPECT_EQ(agent->out(), "tessovar-agent 0.2.2\n");
    EXPECT_EQ(agent->err(), "");
  }
  EXPECT_FALSE(fs::exists(state_dir()));
  EXPECT_FALSE(fs::exists(dir_ / "xdg"));
  EXPECT_FALSE(fs::exists(dir_ / "home"));
  if (!default_dir_existed) {
    EXPECT_FALSE(fs::exists("/var/lib/tessovar"));
  }
}

TEST_F(AgentProgramTest, HelpListsTheOptions) {
  auto agent = start({"--help"}, base_env());
  EXPECT_EQ(agent->exit_status(), 0);
  for (const char* option :
       {"--version", "--server", "--state-dir", "--enrollment-code-file",
        "--allow-insecure-loopback-enrollment", "--allow-insecure-loopback-transport",
        "--reconnect-seconds", "--heartbeat-seconds", "--privileged-broker-host",
        "--privileged-broker-port", "--privileged-broker-auth-file",
        "--privileged-broker-socket"}) {
    EXPECT_NE(agent->out().find(option), std::string::npos) << option;
  }
  EXPECT_EQ(agent->err(), "");
}

// Usage errors end with status 2, unlike the configuration refusals below, which end with status 1
// and print only their message.
TEST_F(AgentProgramTest, MalformedCommandLinesExitWithUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"stray"},
      {"--no-such-option"},
      {"--reconnect-seconds", "soon"},
      {"--privileged-broker-port", "eighty"},
  };
  for (const auto& args : cases) {
    auto agent = start(args, base_env());
    // Streaming args[0] names the failing case in the test output.
    EXPECT_EQ(agent->exit_status(), 2) << args[0];
    EXPECT_NE(agent->err().find("Usage: tessovar-agent"), std::string::npos) << agent->err();
    EXPECT_EQ(agent->out(), "");
  }
  EXPECT_FALSE(fs::exists(state_dir()));
}

// The environment is parsed before --version is acted on, so a bad value fails with status 1 even
// though nothing else is configured.
TEST_F(AgentProgramTest, PortEnvironmentThatIsNotAnIntegerFailsEvenForVersion) {
  std::map<std::string, std::string> env = base_env();
  env["TESSOVAR_PRIVILEGED_BROKER_PORT"] = "eighty";
  auto agent = start({"--version"}, env);
  EXPECT_EQ(agent->exit_status(), 1);
  EXPECT_EQ(agent->out(), "");
  EXPECT_EQ(agent->err(), "TESSOVAR_PRIVILEGED_BROKER_PORT must be an integer\n");
}

// Every configuration refusal reaches standard error as its message alone, with status 1,
// before the state directory is touched.
TEST_F(AgentProgramTest, ValidationMessagesThroughTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* message;
  };
  const std::string server = "--server=wss://server.example/agent";
  constexpr const char* TRANSPORT =
      "agent transport requires wss://; ws:// is allowed only for explicit loopback development";
  const std::vector<Case> cases = {
      {{}, {}, "TESSOVAR_SERVER_URL or --server is required"},
      {{"--server", ""}, {}, "TESSOVAR_SERVER_URL or --server is required"},
      {{"--server", ""},
       {{"TESSOVAR_SERVER_URL", "wss://env.example"}},
       "TESSOVAR_SERVER_URL or --server is required"},
      {{"--server", "ws://127.0.0.1:9/agent", "--allow-insecure-loopback-enrollment"},
       {},
       TRANSPORT},
      {{"--server", "ws://127.0.0.1:9/agent"},
       {{"TESSOVAR_DEV_ALLOW_INSECURE_AGENT_TRANSPORT", "yes"}},
       TRANSPORT},
      {{"--server", "https://server.example/agent"}, {}, TRANSPORT},
      {{server, "--reconnect-seconds", "0"}, {}, "reconnect_seconds must be positive"},
      {{server, "--reconnect-seconds", "nan"}, {}, "reconnect_seconds must be positive"},
      {{server, "--heartbeat-seconds", "-1"}, {}, "heartbeat_seconds must be positive"},
      {{server, "--privileged-broker-host", "127.0.0.1", "--privileged-broker-port", "18766",
        "--privileged-broker-auth-file", "/k", "--privileged-broker-socket", "/run/b.sock"},
       {},
       "configure either TCP or Unix privileged broker, not both"},
      {{server, "--privileged-broker-host", "127.0.0.2", "--privileged-broker-port", "18766",
        "--privileged-broker-auth-file", "/k"},
       {},
       "privileged broker host must be loopback"},
      {{server, "--privileged-broker-port", "18766", "--privileged-broker-auth-file", "/k"},
       {},
       "privileged broker host must be loopback"},
      {{server, "--privileged-broker-host", "127.0.0.1", "--privileged-broker-port", "80",
        "--privileged-broker-auth-file", "/k"},
       {},
       "privileged broker port is invalid"},
      {{server},
       {{"TESSOVAR_PRIVILEGED_BROKER_HOST", "localhost"},
        {"TESSOVAR_PRIVILEGED_BROKER_PORT", "65536"},
        {"TESSOVAR_PRIVILEGED_BROKER_AUTH_FILE", "/k"}},
       "privileged broker port is invalid"},
      {{server, "--privileged-broker-host", "::1", "--privileged-broker-port", "18766"},
       {},
       "privileged broker auth file is required"},
      {{server, "--privileged-broker-socket", "run/b.sock", "--privileged-broker-auth-file", "/k"},
       {},
       "privileged broker socket path must be absolute"},
      {{server, "--privileged-broker-socket", "/run/b.sock"},
       {},
       "privileged broker auth file is required"},
      {{server},
       {{"TESSOVAR_PRIVILEGED_BROKER_AUTH_FILE", "/k"}},
       "privileged broker endpoint is required when auth file is configured"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = base_env();
    // map::insert keeps existing keys, so a case's variables only add to base_env; a case could
    // not override HOME, TESSOVAR_STATE_DIR or PATH this way.
    env.insert(c.env.begin(), c.env.end());
    auto agent = start(c.args, env);
    EXPECT_EQ(agent->exit_status(), 1) << c.message;
    EXPECT_EQ(agent->err(), std::string(c.message) + "\n");
    EXPECT_EQ(agent->out(), "");
  }
  EXPECT_FALSE(fs::exists(state_dir()));
}

// A running agent, connected to a scripted server in this process, is stopped by SIGINT or
// SIGTERM: it leaves the connection and ends by that signal, with nothing on standard error,
// also while a command is running (which is left to its own time limit).
TEST_F(AgentProgramTest, SignalEndsAConnectedAgent) {
  const testing::TestCertificates certificates = testing::make_test_certificates();
  write_text(dir_ / "ca.pem", certificates.ca_pem);
  // The node id and a key-bearing credential are written before start-up, so the agent goes
  // straight to authentication with no enrollment step.
  const std::string node_id = load_or_create_node_id(state_dir());
  const core::DeviceKeyPair keys = core::generate_device_keypair();
  save_device_secret(state_dir(), node_id, "device-secret", keys.private_key);

  const fs::path command_pid_file = dir_ / "command.pid";
  // Each signal gets its own io_context, scripted server and agent, so one run's connection cannot
  // carry into the next.
  for (const int signal_number : {SIGTERM, SIGINT}) {
    boost::asio::io_context io;
    testing::ScriptedServer server(io, &certificates);
    std::map<std::string, std::string> env = base_env();
    env["TESSOVAR_SERVER_URL"] = server.url("localhost");
    env["TESSOVAR_CA_BUNDLE"] = (dir_ / "ca.pem").string();
    auto agent = start({}, env);

    // Starts non-empty and is cleared only by the completion handler, so if run_for times out
    // before the script finishes, the assertion below still fails.
    std::string failure = "the script did not end";
    core::Json hello;
    bool connection_ended = false;
    bool agent_ended = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          std::unique_ptr<testing::ServerPeer> peer = co_await server.accept();
          if (!peer) throw std::runtime_error("no connection");
          // The script plays the server side of the handshake in order: challenge, a reply that
          // must carry a signature, then auth_ok.
          core::Json challenge = core::Json::object();
          challenge["type"] = "auth_challenge";
          challenge["nonce"] = "challenge-nonce-0123456789abcdefghijklmn";
          co_await peer->send_json(challenge);
          std::optional<core::Json> answer = co_await peer->read_json();
          if (!answer || !answer->contains("signature")) throw std::runtime_error("no signature");
          core::Json ok = core::Json::object();
          ok["type"] = "auth_ok";
          ok["version"] = 3;
          co_await peer->send_json(ok);
          // A failed read yields an empty Json instead of throwing, so the hello checks below fail
          // with a readable message.
          hello = (co_await peer->read_json()).value_or(core::Json());
          if (signal_number == SIGTERM) {
            // A long command is under way when the signal comes; the agent does not wait for it.
            core::Json request = core::Json::object();
            request["protocol"] = 1;
            request["type"] = "request";
            request["request_id"] = "long";
            request["method"] = "exec";
            request["params"] = core::Json::object();
            // The shell writes its own pid and then execs sleep in the same process, so the
            // recorded pid is the sleeping command the test must later kill.
            request["params"]["argv"] = core::Json::array(
                {"/bin/sh", "-c", "echo $$ >" + command_pid_file.string() + "; exec sleep 45"});
            request["params"]["timeout_seconds"] = 45;
            request["params"]["privilege"] = "root";
            co_await peer->send_json(request);
            // Waits at most 1500 × 20 ms = 30 s for the pid file, which reads as empty until the
            // shell has written it.
            for (int i = 0; i < 1500 && read_text(command_pid_file).empty(); ++i) {
              co_await testing::sleep_for(std::chrono::milliseconds(20));
            }
            if (read_text(command_pid_file).empty()) throw std::runtime_error("no command ran");
          }
          agent->send_signal(signal_number);
          // Reads up to 100 messages, discarding anything the agent still sends, until a read
          // returns no value, which marks the connection as closed.
          for (int i = 0; i < 100 && !connection_ended; ++i) {
            connection_ended = !(co_await peer->read()).has_value();
          }
          // wait_for(0) serves as a non-blocking check here; with 20 ms pauses this gives the
          // agent up to 30 s to exit.
          for (int i = 0; i < 1500 && !agent_ended; ++i) {
            agent_ended = agent->wait_for(0);
            if (!agent_ended) co_await testing::sleep_for(std::chrono::milliseconds(20));
          }
        },
        [&](std::exception_ptr error) {
          failure.clear();
          try {
            if (error) std::rethrow_exception(error);
          } catch (const std::exception& caught) {
            failure = caught.what();
          }
        });
    // Bounds the whole script at 60 s, longer than the 30 s inner polls, so a hang surfaces as the
    // unchanged failure text.
    io.run_for(std::chrono::seconds(60));
    // Done before any assertion, so the sleep from the SIGTERM pass is killed even when the test
    // is about to fail.
    if (const std::string pid = read_text(command_pid_file); !pid.empty()) {
      ::kill(std::stoi(pid), SIGKILL);  // the command the test started, left by the agent
    }
    ASSERT_EQ(failure, "") << agent->err();
    EXPECT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["node_id"], node_id);
    EXPECT_TRUE(connection_ended);
    ASSERT_TRUE(agent_ended);
    // The exit must come from the signal itself, not from a normal exit status.
    EXPECT_EQ(agent->terminating_signal(), signal_number);
    EXPECT_EQ(agent->err(), "");
  }
}

// The agent against the reference administration server, both as processes.
class AgentWithServerTest : public AgentProgramTest {
 protected:
  void SetUp() override {
    // Listening on port 0 lets the system choose a free port, which the server then reports on
    // standard output.
    pki_ = testing::make_test_pki(dir_.path());
    fs::create_directory(data_dir());
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{SERVER, "serve", "--listen", "127.0.0.1:0", "--cert",
                                 pki_.loopback.cert.string(), "--key", pki_.loopback.key.string(),
                                 "--data-dir", data_dir().string()},
        std::map<std::string, std::string>{{"HOME", dir_.path().string()}}, dir_.path());
    // The server announces {"listen":"127.0.0.1:PORT",...} once it is bound.
    ASSERT_TRUE(eventually([&] { return server_->out().find('\n') != std::string::npos; }))
        << server_->err();
    const core::Json announced =
        core::parse_json(server_->out().substr(0, server_->out().find('\n')));
    const std::string listen = announced.at("listen").get<std::string>();
    port_ = listen.substr(listen.rfind(':') + 1);
  }

  void TearDown() override {
    // server_ is still null if SetUp failed before starting the server.
    if (!server_) return;
    server_->send_signal(SIGTERM);
    server_->wait_for(WAIT_SECONDS);
  }

  fs::path data_dir() const { return dir_ / "server"; }
  std::string url() const { return "wss://localhost:" + port_ + "/agent"; }

  // Both trust settings point at the test CA, and TESSOVAR_SERVER_URL carries the server's actual
  // port.
  std::map<std::string, std::string> agent_env() const {
    std::map<std::string, std::string> env = base_env();
    env["SSL_CERT_FILE"] = pki_.ca_cert.string();  // enrollment trusts the default store only
    env["TESSOVAR_CA_BUNDLE"] = pki_.ca_cert.string();
    env["TESSOVAR_SERVER_URL"] = url();
    return env;
  }

  // Runs the server's enrollment-code command on the same data directory; each call issues a fresh
  // code. EXPECT is used because a function returning a value cannot use ASSERT.
  std::string new_code() const {
    ChildProcess issue({SERVER, "enrollment-code", "--data-dir", data_dir().string()},
                       {{"HOME", dir_.path().string()}}, dir_.path());
    EXPECT_EQ(issue.exit_status(), 0) << issue.err();
    return core::parse_json(issue.out()).at("enrollment_code").get<std::string>();
  }

  // The audit records of the server for one tool.
  std::vector<core::Json> audit_records(const std::string& tool) const {
    std::vector<core::Json> records;
    // A missing audit file reads as empty text, giving no records. Lines without a "tool" field
    // count as "" and are skipped.
    std::istringstream lines(read_text(data_dir() / "audit.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      core::Json record = core::parse_json(line);
      if (record.value("tool", "") == tool) records.push_back(std::move(record));
    }
    return records;
  }

  core::Json credential() const {
    return core::parse_json(read_text(credential_path(state_dir())));
  }

  // Runs the agent until start-up has written the credential, then stops it with SIGTERM.
  void run_agent_until_credential(const std::map<std::string, std::string>& env,
                                  const std::function<bool()>& done) {
    auto agent = start({}, env);
    ASSERT_TRUE(eventually([&] { return done() || agent->wait_for(0); })) << agent->err();
    agent->send_signal(SIGTERM);
    ASSERT_TRUE(agent->wait_for(WAIT_SECONDS));
  }

  testing::TestPki pki_;
  std::unique_ptr<ChildProcess> server_;
  std::string port_;
};

TEST_F(AgentWithServerTest, FirstStartWithoutCodeWritesOnlyTheNodeFile) {
  auto agent = start({}, agent_env());
  EXPECT_EQ(agent->exit_status(), 1);
  EXPECT_EQ(agent->err(), "device is not enrolled; provide a one-time enrollment code\n");
  // The node file is created before enrollment is refused, and nothing else is left in the state
  // directory.
  EXPECT_EQ(names_in(state_dir()), std::set<std::string>{"node.json"});
  EXPECT_TRUE(audit_records("agent.enroll").empty());
}

TEST_F(AgentWithServerTest, FirstStartWithCodeFileEnrolls) {
  const fs::path code_file = dir_ / "enrollment-code";
  write_text(code_file, new_code() + "\n");
  std::map<std::string, std::string> env = agent_env();
  env["TESSOVAR_ENROLLMENT_CODE_FILE"] = code_file.string();
  // Start-up is taken as done once the agent has deleted the one-time code file.
  run_agent_until_credential(env, [&] { return !fs::exists(code_file); });

  EXPECT_FALSE(fs::exists(code_file));
  const core::Json stored = credential();
  EXPECT_EQ(stored["schema"], 2);
  EXPECT_EQ(stored["node_id"], load_or_create_node_id(state_dir()));
  // 43 characters is 32 bytes in unpadded base64url (256 bits / 6 rounded up).
  EXPECT_EQ(stored["device_private_key"].get<std::string>().size(), 43u);
  const std::vector<core::Json> enrollments = audit_records("agent.enroll");
  ASSERT_EQ(enrollments.size(), 1u);
  EXPECT_EQ(enrollments[0]["ok"], true);
}

TEST_F(AgentWithServerTest, SchemaOneCredentialRegistersExactlyOneKey) {
  // Enrolls through the store directly, then saves only the secret, without a key. The agent must
  // then register a key once and rewrite the credential as schema 2.
  const std::string node_id = load_or_create_node_id(state_dir());
  server::DeviceStore store(data_dir() / "devices.sqlite3");
  server::EnrollDeviceArgs args;
  args.node_id = node_id;
  args.enrollment_code = new_code();
  const std::string secret = store.enroll_device(args).device_secret;
  save_device_secret(state_dir(), node_id, secret);

  run_agent_until_credential(agent_env(), [&] { return credential()["schema"] == 2; });
  const core::Json stored = credential();
  EXPECT_EQ(stored["schema"], 2);
  EXPECT_EQ(stored["device_secret"], secret);
  EXPECT_EQ(stored["device_private_key"].get<std::string>().size(), 43u);
  EXPECT_EQ(audit_records("agent.register_key").size(), 1u);
  // The device's auth version must match the version the signal test's scripted server sends in
  // auth_ok.
  EXPECT_EQ(store.device_auth_version(node_id), 3);
}

TEST_F(AgentWithServerTest, DamagedKeyStopsStartUpBeforeAnyConnection) {
  // A listener that must never see a connection stands in for the server.
  boost::asio::io_context io;
  // Bound to port 0 on loopback, with no accept pending; the kernel would still complete any
  // connection into the backlog.
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::map<std::string, std::string> env = agent_env();
  env["TESSOVAR_SERVER_URL"] =
      "wss://localhost:" + std::to_string(listener.local_endpoint().port()) + "/agent";
  const std::string node_id = load_or_create_node_id(state_dir());
  // 31 bytes, one short of a 32-byte Ed25519 seed, with every byte set to 7.
  const std::vector<std::uint8_t> short_seed(31, 7);
  save_device_secret(state_dir(), node_id, "secret", core::base64url_encode(short_seed));

  auto agent = start({}, env);
  EXPECT_EQ(agent->exit_status(), 1);
  EXPECT_EQ(agent->err(), "invalid Ed25519 private key length\n");
  // In non-blocking mode, accept reports would_block only when no connection is queued, which
  // shows the agent never connected before failing.
  listener.non_blocking(true);
  boost::system::error_code error;
  listener.accept(error);
  EXPECT_EQ(error, boost::asio::error::would_block);
}

}  // namespace
}  // namespace tessovar::agent
