// End to end: the real agent session against the reference server's WebSocket half, with a
// real registry, real audit files and the real `tessovar-server call` command, on loopback.

#include "tessovar/server/agent_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/env_fixtures.h"
#include "support/test_pki.h"
#include "tessovar/agent/agent_tls.h"
#include "tessovar/agent/agent_ws.h"
#include "tessovar/core/agent_core.h"
#include "tessovar/core/device_keys.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/protocol.h"
#include "tessovar/server/admin_server.h"
#include "tessovar/server/admin_socket.h"
#include "tessovar/server/audit.h"
#include "tessovar/server/device_store.h"
#include "tessovar/server/http_api.h"
#include "tessovar/server/server_cli.h"

namespace tessovar::server {
namespace {

namespace asio = boost::asio;
using core::Json;
using namespace std::chrono_literals;
using tessovar::testing::TempDir;

// Each line of the audit file is read as one JSON record, in file order, and every line, a blank
// one included, goes to core::parse_json. A file that cannot be opened gives an empty vector,
// because the first getline already fails.
std::vector<Json> audit_records(const std::filesystem::path& path) {
  std::vector<Json> records;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) records.push_back(core::parse_json(line));
  return records;
}

// The file is read whole in binary mode, so the bytes come back exactly as written. A file that
// cannot be opened gives an empty string.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The reference server with its agent sessions and admin socket, on its own thread.
class ServerUnderTest {
 public:
  // Members are built in declaration order: the store, then the audit log, then the API and the
  // hub, which both use those two. The router gathers the API and hub routes before the server
  // owns it. The admin socket sends each request to hub_.call_json, and the thread starts last,
  // once everything it serves exists.
  ServerUnderTest(const std::filesystem::path& dir, const tessovar::testing::TestPki& pki)
      : store_(dir / "devices.sqlite3"),
        audit_(dir / "audit.jsonl"),
        api_(store_, audit_),
        hub_(store_, audit_) {
    AdminServerOptions options;
    // Port 0 lets the system pick a free loopback port; url() and port() read the chosen one back
    // from the server.
    options.listen = {"127.0.0.1", 0};
    options.cert_file = pki.loopback.cert;
    options.key_file = pki.loopback.key;
    HttpRouter router;
    api_.add_routes(router);
    hub_.add_routes(router);
    server_ = std::make_unique<AdminServer>(std::move(options), std::move(router));
    // The socket runs on the server's executor, so its handler runs on the server thread alongside
    // the hub's own handlers. This is the path `tessovar-server call` reaches through `admin.sock`
    // in the data directory.
    socket_ = std::make_unique<AdminSocket>(
        server_->executor(), dir / "admin.sock", [this](Json request, std::string name) {
          return hub_.call_json(std::move(request), std::move(name));
        });
    thread_ = std::thread([this] { server_->run(); });
  }
  // The server is stopped and its thread joined before hub_.shutdown(), so no handler can run
  // while the hub shuts down. The socket, built on the server's executor, is released before the
  // server.
  ~ServerUnderTest() {
    server_->stop();
    thread_.join();
    hub_.shutdown();
    socket_.reset();
    server_.reset();
  }

  // The URL names localhost rather than the address, which is the same name RawAgent checks the
  // server certificate against.
  std::string url() const {
    return "wss://localhost:" + std::to_string(server_->port()) + "/agent";
  }
  std::uint16_t port() const { return server_->port(); }
  const DeviceStore& store() const { return store_; }
  const std::filesystem::path& audit_path() const { return audit_.path(); }

  // The hub is only read on the server's executor, so the query is posted there and the answer
  // travels back through a promise. If no answer comes within 10 s the result is an empty list,
  // which a caller cannot tell apart from "no nodes".
  std::vector<std::string> connected() {
    std::promise<std::vector<std::string>> nodes;
    asio::post(server_->executor(), [&] { nodes.set_value(hub_.connected_nodes()); });
    auto future = nodes.get_future();
    if (future.wait_for(10s) != std::future_status::ready) return {};
    return future.get();
  }

  // Waits (bounded) until the node has a live session.
  bool wait_connected(const std::string& node) {
    // The loop makes 500 tries 20 ms apart, so it waits about 10 s plus the time each query takes.
    for (int i = 0; i < 500; ++i) {
      auto nodes = connected();
      if (std::find(nodes.begin(), nodes.end(), node) != nodes.end()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  DeviceStore store_;
  AuditLog audit_;
  AgentHttpApi api_;
  AgentHub hub_;  // before the server, which refers to it
  std::unique_ptr<AdminServer> server_;
  std::unique_ptr<AdminSocket> socket_;
  std::thread thread_;
};

// The agent's session loop on its own event loop and thread.
class AgentUnderTest {
 public:
  // `reconnect` and `heartbeat` are in seconds. The loop gets its own TLS context that trusts
  // `ca`. The completion handler is bound to signal_'s slot so that stop() can cancel the loop. It
  // stores the loop's exception, or null on a plain end, in ended_.
  AgentUnderTest(std::shared_ptr<const core::AgentCore> core, std::string url, std::string token,
                 std::string private_key, const std::filesystem::path& ca, double reconnect = 0.2,
                 double heartbeat = 30.0) {
    agent::TransportOptions options;
    options.tls_context = std::make_shared<asio::ssl::context>(agent::create_agent_ssl_context(ca));
    auto task =
        agent::run_agent_forever(std::move(core), std::move(url), std::move(token),
                                 std::move(private_key), reconnect, heartbeat, false, options);
    asio::co_spawn(io_, std::move(task),
                   asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr error) {
                     ended_.set_value(error);
                   }));
    // io_ runs on this thread until the loop ends or stop() calls io_.stop().
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() guards on joinable(), so a test that already called stop() does not stop twice here.
  ~AgentUnderTest() { stop(); }

  // Cancels the loop and waits for it; returns how it ended.
  std::exception_ptr stop() {
    // A second call returns null at once, so ended_'s future is only taken once.
    if (!thread_.joinable()) return nullptr;
    // Asio's cancellation_signal is not thread-safe, so the emit is posted to run on the agent's
    // own thread. Terminal cancellation asks the loop to end rather than retry.
    asio::post(io_, [this] { signal_.emit(asio::cancellation_type::terminal); });
    auto future = ended_.get_future();
    std::exception_ptr error;
    // The wait is bounded at 20 s. On timeout the test records a failure and stops io_, so that
    // join() below does not hang.
    if (future.wait_for(20s) == std::future_status::ready) {
      error = future.get();
    } else {
      ADD_FAILURE() << "the agent did not stop";
      io_.stop();
    }
    thread_.join();
    return error;
  }

 private:
  // These fields are declared before io_, so they are destroyed after it. Pending handlers that
  // io_ destroys may still refer to them.
  asio::cancellation_signal signal_;
  std::promise<std::exception_ptr> ended_;
  asio::io_context io_;
  std::thread thread_;
};

// A command runner that records what it was asked and can be held until released.
class FakeExecutor {
 public:
  // Every call returns `output` as its stdout, with exit code 0 and the request's argv echoed.
  explicit FakeExecutor(std::string output) : output_(std::move(output)) {}

  // The returned function captures this, so a FakeExecutor must outlive the agent that uses it.
  // The tests declare the runner before the agent for this reason.
  core::Executor executor() {
    return [this](const core::ExecRequest& request) { return run(request); };
  }
  int calls() const { return calls_; }
  // Once held, each later run blocks until release() or its own 30 s limit.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  // This runs on the agent's thread. calls_ is atomic and is counted before the wait, so calls()
  // also counts a call that is still held.
  core::ExecResult run(const core::ExecRequest& request) {
    ++calls_;
    std::unique_lock lock(mutex_);
    // The wait is bounded, so a test that never releases still lets the agent finish. After a
    // timeout the call returns normally, just late.
    changed_.wait_for(lock, 30s, [this] { return !held_; });
    core::ExecResult result;
    result.argv = request.argv;
    result.exit_code = 0;
    result.stdout_text = output_;
    return result;
  }

  std::string output_;
  std::atomic<int> calls_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  // held_ is only read or written under mutex_, which the condition variable needs.
  bool held_ = false;
};

// A hand-driven agent connection, for the handshake steps the real agent never gets wrong.
// Every read gives up after a few seconds.
class RawAgent {
 public:
  // All operations here are blocking and never call io_.run(). The server certificate must chain
  // to `ca` and match the name localhost, which SSL_set1_host sets on the OpenSSL handle. Each
  // pair in `headers` is set on the upgrade request. An empty value still sends the field, with an
  // empty value.
  RawAgent(std::uint16_t port, const std::filesystem::path& ca,
           const std::vector<std::pair<std::string, std::string>>& headers)
      : tls_(asio::ssl::context::tls_client), ws_(io_, tls_) {
    tls_.load_verify_file(ca.string());
    tls_.set_verify_mode(asio::ssl::verify_peer);
    SSL_set1_host(ws_.next_layer().native_handle(), "localhost");
    auto& tcp = boost::beast::get_lowest_layer(ws_);
    tcp.connect({asio::ip::make_address("127.0.0.1"), port});
    tcp.expires_after(10s);
    ws_.next_layer().handshake(asio::ssl::stream_base::client);
    tcp.expires_never();
    boost::beast::websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = 10s;
    timeout.idle_timeout = 5s;
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [headers](boost::beast::websocket::request_type& request) {
          for (const auto& [name, value] : headers) request.set(name, value);
        }));
    ws_.handshake("localhost", "/agent");
    // Every message this agent sends goes out as a text frame.
    ws_.text(true);
  }

  // The next message as JSON; nullopt once the server has closed (or a read timed out).
  std::optional<Json> read() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return core::parse_json(boost::beast::buffers_to_string(buffer.data()));
  }
  // Write errors are ignored. A refused session shows up instead as nullopt on the next read().
  void send(const Json& message) {
    boost::system::error_code ignored;
    ws_.write(asio::buffer(core::to_json_text(message)), ignored);
  }

 private:
  asio::io_context io_;
  asio::ssl::context tls_;
  boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>> ws_;
};

// This is a fixed hello for `node_id`, with the single capability "exec". The hello tests send it
// as is, including for a node other than the one that authenticated.
Json hello_for(const std::string& node_id) {
  return core::hello_message(node_id, "1.0.0", "Linux", "host", Json::array({"exec"}));
}

struct CliResult {
  int status = 0;
  std::string out;
  std::string err;
};

class ServerSessionTest : public ::testing::Test {
 protected:
  // The PKI is made once for the whole suite. It must exist before any fixture is built, because
  // each fixture's server_ initializer dereferences pki_. Teardown deletes in the reverse order of
  // setup.
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir;
    pki_ = new tessovar::testing::TestPki(tessovar::testing::make_test_pki(pki_dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pki_dir_;
  }

  struct Device {
    std::string node_id;
    std::string secret;
    std::string private_key;  // empty for a device without a key
  };

  // Each device gets a fresh enrollment code from the store. With `with_key` a new key pair is
  // made: the public half is enrolled and the private half kept for the agent. Without it
  // private_key stays empty, and the agent then authenticates with the secret (the "proved"
  // devices).
  Device enroll(const std::string& node_id, bool with_key) {
    Device device;
    device.node_id = node_id;
    EnrollDeviceArgs args;
    args.node_id = node_id;
    args.enrollment_code = server_.store().create_enrollment().enrollment_code;
    if (with_key) {
      core::DeviceKeyPair keys = core::generate_device_keypair();
      device.private_key = keys.private_key;
      args.public_key = keys.public_key;
    }
    device.secret = server_.store().enroll_device(args).device_secret;
    return device;
  }

  // Each agent gets its own AgentCore. An empty executor is passed straight through to it.
  // `reconnect` is the retry delay in seconds.
  std::unique_ptr<AgentUnderTest> start_agent(const Device& device, core::Executor executor = {},
                                              double reconnect = 0.2) {
    auto core = std::make_shared<core::AgentCore>(device.node_id, std::move(executor));
    return std::make_unique<AgentUnderTest>(core, server_.url(), device.secret, device.private_key,
                                            pki_->ca_cert, reconnect);
  }

  // Runs the command line against this test's data directory, or `dir` when given.
  CliResult cli(std::vector<std::string> args, const std::filesystem::path& dir = {}) {
    // argv[0] is prepended and --data-dir is appended after the caller's arguments. The char
    // pointers below point into `args`, which is not changed after this, so they stay valid for
    // the call.
    args.insert(args.begin(), "tessovar-server");
    args.push_back("--data-dir");
    args.push_back(dir.empty() ? data_.path().string() : dir.string());
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::ostringstream out;
    std::ostringstream err;
    // The command runs in-process with its output captured. `status` is what it would have exited
    // with.
    int status = run_server_cli(static_cast<int>(argv.size()), argv.data(), out, err);
    return {status, out.str(), err.str()};
  }

  static TempDir* pki_dir_;
  static tessovar::testing::TestPki* pki_;
  TempDir data_;
  // This comes after data_ in declaration order, so the directory exists before the server opens
  // its store, audit log and socket in it. Each test gets a fresh directory and server.
  ServerUnderTest server_{data_.path(), *pki_};
};
TempDir* ServerSessionTest::pki_dir_ = nullptr;
tessovar::testing::TestPki* ServerSessionTest::pki_ = nullptr;

// The two ids differ only in their repeated letter. Each test enrolls them as needed.
constexpr const char* NODE_A = "node_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* NODE_B = "node_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

TEST_F(ServerSessionTest, SignedAndProvedSessionsAnswerCalls) {
  // NODE_A is enrolled with a key and signs its handshake; NODE_B has no key and answers with a
  // proof from its secret.
  Device signed_device = enroll(NODE_A, true);
  Device proved_device = enroll(NODE_B, false);
  auto first = start_agent(signed_device);
  auto second = start_agent(proved_device);
  ASSERT_TRUE(server_.wait_connected(NODE_A));
  ASSERT_TRUE(server_.wait_connected(NODE_B));

  for (const char* node : {NODE_A, NODE_B}) {
    SCOPED_TRACE(node);
    CliResult result = cli({"call", node, "system_info", "--intent", "inventory check"});
    EXPECT_EQ(result.status, 0) << result.err;
    Json response = core::parse_json(result.out);
    EXPECT_EQ(response["type"], "response");
    EXPECT_EQ(response["ok"], true);
    EXPECT_FALSE(response["result"]["hostname"].get<std::string>().empty());
    // The hello marked the device as seen.
    EXPECT_TRUE(server_.store().get_device(node)->last_seen_at.has_value());
  }

  // A request record and a result record for each call, sharing one operation id.
  std::vector<Json> records;
  // Only NODE_A's system_info records are kept, so NODE_B's call does not change the expected
  // count of two.
  for (const Json& record : audit_records(server_.audit_path())) {
    if (record["tool"] == "system_info" && record["node_id"] == NODE_A) records.push_back(record);
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["phase"], "request");
  EXPECT_EQ(records[1]["phase"], "result");
  EXPECT_EQ(records[0]["operation_id"], records[1]["operation_id"]);
  EXPECT_EQ(records[1]["ok"], true);
  EXPECT_TRUE(records[1]["duration_ms"].is_number());
  EXPECT_EQ(records[1]["principal"]["client_id"], "tessovar-server");
  EXPECT_EQ(records[1]["intent"]["summary"], "inventory check");
}

TEST_F(ServerSessionTest, PolicyRefusalsNeverReachTheNode) {
  Device device = enroll(NODE_A, true);
  FakeExecutor runner("ran");
  auto agent = start_agent(device, runner.executor());
  ASSERT_TRUE(server_.wait_connected(NODE_A));
  const std::string account(LEGACY_ACCOUNT_ID);

  // With read_only access the server refuses exec itself: the CLI fails and runner.calls() stays
  // 0.
  server_.store().set_access_mode(account, NODE_A, "read_only");
  CliResult refused = cli({"call", NODE_A, "exec", R"({"argv":["/bin/true"]})"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, std::string("tessovar-server: operation exec is not allowed for node ") +
                             NODE_A + "\n");
  EXPECT_EQ(runner.calls(), 0);

  server_.store().set_access_mode(account, NODE_A, "manage");
  // The env value is placed here so the audit check below can show it never reaches the audit
  // file.
  CliResult ran = cli({"call", NODE_A, "exec",
                       R"({"argv":["/bin/echo","hi"],"env":{"TOKEN":"ENV-SECRET-VALUE"}})"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(core::parse_json(ran.out)["result"]["stdout"], "ran");
  EXPECT_EQ(runner.calls(), 1);

  // Root requests also need root access.
  const std::filesystem::path written = data_.path() / "written.txt";
  // The agent runs on this machine, so a file_write into the data directory can be read back by
  // the test. The "root" privilege also needs root access, granted only after the first attempt
  // fails.
  Json write_params = {
      {"path", written.string()}, {"content", "FILE-SECRET-CONTENT"}, {"privilege", "root"}};
  CliResult no_root = cli({"call", NODE_A, "file_write", core::to_json_text(write_params)});
  EXPECT_EQ(no_root.status, 1);
  server_.store().set_root_access(account, NODE_A, true);
  CliResult wrote = cli({"call", NODE_A, "file_write", core::to_json_text(write_params)});
  EXPECT_EQ(wrote.status, 0) << wrote.err << wrote.out;
  EXPECT_EQ(file_text(written), "FILE-SECRET-CONTENT");

  // An answer with ok false prints the response and fails.
  CliResult unsupported = cli({"call", NODE_A, "no_such_method"});
  // A method the node does not support still gets an answer. The CLI prints it and exits with 1.
  EXPECT_EQ(unsupported.status, 1);
  EXPECT_EQ(core::parse_json(unsupported.out)["error"]["code"], "METHOD_NOT_SUPPORTED");

  const std::string audit = file_text(server_.audit_path());
  EXPECT_EQ(audit.find("ENV-SECRET-VALUE"), std::string::npos);
  EXPECT_EQ(audit.find("FILE-SECRET-CONTENT"), std::string::npos);
  // Only the last failed exec result record counts, which here is the read_only refusal from the
  // start of the test.
  bool refusal_recorded = false;
  for (const Json& record : audit_records(server_.audit_path())) {
    if (record["tool"] == "exec" && record["phase"] == "result" && record["ok"] == false) {
      refusal_recorded = record["error_type"] == "PermissionError";
    }
  }
  EXPECT_TRUE(refusal_recorded);
}

TEST_F(ServerSessionTest, NotConnectedAndTimedOutCallsFailClearly) {
  Device device = enroll(NODE_A, false);
  // No agent is running yet, so the call fails before any session exists.
  CliResult absent = cli({"call", NODE_A, "system_info"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err, std::string("tessovar-server: node ") + NODE_A + " is not connected\n");

  FakeExecutor runner("late");
  // The held runner makes exec outlast the one-second --timeout below.
  runner.hold();
  auto agent = start_agent(device, runner.executor());
  ASSERT_TRUE(server_.wait_connected(NODE_A));
  CliResult late = cli({"call", NODE_A, "exec", R"({"argv":["/bin/true"]})", "--timeout", "1"});
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.err,
            std::string("tessovar-server: node ") + NODE_A + " did not answer within 1 seconds\n");
  // Releasing lets the pending exec return, so the agent can stop when the test ends.
  runner.release();

  CliResult bad = cli({"call", NODE_A, "exec", "[1]"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "tessovar-server: PARAMS_JSON must be a JSON object\n");

  // The admin socket is for the server's own user only.
  namespace fs = std::filesystem;
  // Masking with perms::all keeps only permission bits, so this requires exactly owner read and
  // write, that is 0600.
  EXPECT_EQ(fs::status(data_.path() / "admin.sock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  TempDir idle;
  // `idle` has no admin.sock, so the CLI finds no server to reach.
  CliResult no_server = cli({"call", NODE_A, "system_info"}, idle.path());
  EXPECT_EQ(no_server.status, 1);
  EXPECT_EQ(no_server.err, "tessovar-server: no server is running at " +
                               (idle.path() / "admin.sock").string() + "\n");
}

TEST_F(ServerSessionTest, NewerSessionReplacesTheOlder) {
  Device device = enroll(NODE_A, true);
  FakeExecutor first_runner("first");
  FakeExecutor second_runner("second");
  // The replaced agent waits long before it tries again.
  auto first = start_agent(device, first_runner.executor(), 3600.0);
  ASSERT_TRUE(server_.wait_connected(NODE_A));
  EXPECT_EQ(
      core::parse_json(cli({"call", NODE_A, "exec", R"({"argv":["x"]})"}).out)["result"]["stdout"],
      "first");

  auto second = start_agent(device, second_runner.executor());
  std::string answered_by;
  // Calls repeat until the second agent answers, up to 200 tries 20 ms apart. Calls made before
  // the switch may still be answered by the first agent.
  for (int i = 0; i < 200 && answered_by != "second"; ++i) {
    CliResult result = cli({"call", NODE_A, "exec", R"({"argv":["x"]})"});
    if (result.status == 0) answered_by = core::parse_json(result.out)["result"]["stdout"];
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(answered_by, "second");
  // After the replacement exactly one session remains for the node.
  EXPECT_EQ(server_.connected(), std::vector<std::string>{NODE_A});
}

TEST_F(ServerSessionTest, RefusedCredentialsEndTheHandshake) {
  Device proved = enroll(NODE_A, false);
  Device signed_device = enroll(NODE_B, true);
  // NODE_B is revoked, so even its real key must be refused.
  server_.store().revoke_device(NODE_B);
  struct Case {
    std::string node_id;
    std::string secret;
    std::string private_key;
    std::string message;
  };
  // The cases are a wrong secret, a key never enrolled for NODE_A (which has none), and the
  // revoked device's own key.
  const Case cases[] = {
      {NODE_A, "wrong-secret", "", "Agent Server rejected device proof"},
      {NODE_A, "", core::generate_device_keypair().private_key,
       "Agent Server rejected device signature"},
      {NODE_B, "", signed_device.private_key, "Agent Server rejected device signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.node_id);
    asio::io_context io;
    agent::TransportOptions options;
    options.tls_context =
        std::make_shared<asio::ssl::context>(agent::create_agent_ssl_context(pki_->ca_cert));
    std::exception_ptr outcome;
    bool finished = false;
    auto core = std::make_shared<core::AgentCore>(c.node_id);
    // run_agent_session makes a single attempt without reconnecting, so a refusal ends the
    // coroutine with its exception.
    asio::co_spawn(
        io, agent::run_agent_session(core, server_.url(), c.secret, c.private_key, 30.0, options),
        [&](std::exception_ptr error) {
          finished = true;
          outcome = error;
        });
    // run_for bounds the attempt at 20 s. If it did not finish, `finished` stays false and the
    // case fails.
    io.run_for(20s);
    ASSERT_TRUE(finished);
    // A session that ends without an exception was accepted, which every case here forbids.
    try {
      if (outcome) std::rethrow_exception(outcome);
      ADD_FAILURE() << "the session was accepted";
    } catch (const core::PermissionDenied& denied) {
      EXPECT_EQ(denied.what(), c.message);
    } catch (const std::exception& other) {
      ADD_FAILURE() << other.what();
    }
  }
  EXPECT_TRUE(server_.connected().empty());
}

TEST_F(ServerSessionTest, HandshakeAndHelloAreEnforced) {
  Device proved = enroll(NODE_A, false);
  Device signed_device = enroll(NODE_B, true);
  auto headers = [](const std::string& node, const std::string& version) {
    return std::vector<std::pair<std::string, std::string>>{{"X-Tessovar-Node-ID", node},
                                                            {"X-Tessovar-Auth-Version", version}};
  };
  // The proof is always built from the device's own id and secret, while `node` is what the answer
  // claims. This lets a case answer correctly but claim another node.
  auto proof_answer = [](const Device& device, const std::string& node, const Json& challenge) {
    return Json{{"type", "auth_response"},
                {"node_id", node},
                {"proof", core::device_auth_proof(device.node_id, device.secret,
                                                  challenge["nonce"].get<std::string>())}};
  };

  // Missing or unknown headers: closed before any challenge.
  for (const auto& opening : {headers("", "2"), headers(NODE_A, "1"), headers(NODE_A, "")}) {
    // An empty node id, auth version "1" and an empty version must all be closed before any
    // challenge; only version "2" is accepted further on.
    RawAgent raw(server_.port(), pki_->ca_cert, opening);
    EXPECT_EQ(raw.read(), std::nullopt);
  }

  struct Case {
    std::string name;
    const Device* device;
    std::string version;   // announced in the opening request
    std::string answered;  // node in the answer
    Json after_auth;       // what the agent sends instead of (or as) its hello
    bool accepted;         // whether "auth_ok" comes back
  };
  // Unaccepted cases stop at the answer. Accepted ones send after_auth where the hello belongs,
  // which must end the session.
  const Case cases[] = {
      {"answer for another node", &proved, "2", NODE_B, nullptr, false},
      // A device with a key may not fall back to the secret-based proof.
      {"proof from a device with a key", &signed_device, "2", NODE_B, nullptr, false},
      {"heartbeat before hello", &proved, "2", NODE_A, core::heartbeat_message(NODE_A), true},
      {"hello of another node", &proved, "2", NODE_A, hello_for(NODE_B), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawAgent raw(server_.port(), pki_->ca_cert, headers(c.device->node_id, c.version));
    std::optional<Json> challenge = raw.read();
    ASSERT_TRUE(challenge.has_value());
    EXPECT_EQ((*challenge)["type"], "auth_challenge");
    // This only asks for a nonce of at least 20 characters; its format is not checked.
    EXPECT_GE((*challenge)["nonce"].get<std::string>().size(), 20u);
    raw.send(proof_answer(*c.device, c.answered, *challenge));
    std::optional<Json> result = raw.read();
    // A missing reply and any reply other than auth_ok both count as not accepted.
    EXPECT_EQ(result && (*result)["type"] == "auth_ok", c.accepted);
    if (c.accepted) {
      raw.send(c.after_auth);
      EXPECT_EQ(raw.read(), std::nullopt);
    }
    // Up to five leftover messages are drained; the loop stops at the first nullopt, that is, the
    // close.
    for (int i = 0; i < 5 && raw.read(); ++i) {  // a refusal may carry a message first
    }
    // Every case, accepted or not, must leave no registered session.
    EXPECT_TRUE(server_.connected().empty());
  }

  // Each challenge carries a fresh nonce.
  RawAgent first(server_.port(), pki_->ca_cert, headers(NODE_A, "2"));
  // Both connections are challenged before either answers, so the two nonces are live at the same
  // time.
  RawAgent second(server_.port(), pki_->ca_cert, headers(NODE_A, "2"));
  EXPECT_NE(first.read().value()["nonce"], second.read().value()["nonce"]);

  // A well-behaved raw session is registered; a request from the agent ends it.
  RawAgent raw(server_.port(), pki_->ca_cert, headers(NODE_A, "2"));
  // This is the full handshake in order: challenge, proof, auth_ok, then hello.
  Json challenge = raw.read().value();
  raw.send(proof_answer(proved, NODE_A, challenge));
  EXPECT_EQ(raw.read().value(), Json({{"type", "auth_ok"}}));
  raw.send(hello_for(NODE_A));
  ASSERT_TRUE(server_.wait_connected(NODE_A));
  // A request is something only the server sends. When the agent sends one, the session ends.
  raw.send(core::request_message("req_1", "system_info"));
  EXPECT_EQ(raw.read(), std::nullopt);
  // The session may leave the hub a little after the socket closes, so this polls for up to about
  // 5 s.
  for (int i = 0; i < 500 && !server_.connected().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server_.connected().empty());
}

TEST_F(ServerSessionTest, HeartbeatsMarkTheDeviceSeen) {
  Device device = enroll(NODE_A, true);
  auto core = std::make_shared<core::AgentCore>(device.node_id);
  // A heartbeat every 0.1 s gives several heartbeats within the polling window below.
  AgentUnderTest agent(core, server_.url(), device.secret, device.private_key, pki_->ca_cert, 0.2,
                       0.1);
  ASSERT_TRUE(server_.wait_connected(NODE_A));
  // The hello already set last_seen_at, so only a later heartbeat can raise it above this value.
  const double after_hello = server_.store().get_device(NODE_A)->last_seen_at.value();
  double latest = after_hello;
  // This polls up to 300 times, 20 ms apart, which is about 6 s for a heartbeat to move
  // last_seen_at forward.
  for (int i = 0; i < 300 && latest <= after_hello; ++i) {
    std::this_thread::sleep_for(20ms);
    latest = server_.store().get_device(NODE_A)->last_seen_at.value();
  }
  EXPECT_GT(latest, after_hello);
}

}  // namespace
}  // namespace tessovar::server
