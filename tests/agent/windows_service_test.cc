#include "tessovar/agent/windows_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/child_process.h"
#include "support/env_fixtures.h"
#include "support/fake_platform.h"
#include "support/fake_service_host.h"
#include "support/test_pki.h"
#include "tessovar/agent/identity.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/json.h"
#include "tessovar/core/platform.h"
#include "tessovar/core/service_values.h"

namespace tessovar::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::RegistryValue;
using core::RegistryValues;
using test_support::FakeRegistry;
using test_support::FakeServiceFramework;

constexpr double WAIT_SECONDS = 30.0;  // generous bound for anything that should be prompt
const std::string SERVER_URL = "wss://admin.example/agent";

RegistryValue text(const std::string& value) { return value; }
RegistryValue number(std::int64_t value) { return value; }

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string refusal(const RegistryValues& values) {
  try {
    config_from_service_values(values);
  } catch (const core::InvalidArgument& e) {
    return e.what();
  }
  return "<no InvalidArgument>";
}

std::string describe(const RegistryValues& values) {
  std::string described;
  for (const auto& [name, value] : values) {
    described += name + "=" + core::service_value_text(value) + " ";
  }
  return described;
}

TEST(ConfigFromServiceValues, DefaultsForEveryMissingValue) {
  const std::vector<RegistryValues> all_missing = {
      {{"ServerUrl", text(SERVER_URL)}},
      {{"ServerUrl", text(SERVER_URL)},
       {"StateDir", text("")},
       {"EnrollmentCodeFile", text("")},
       {"ReconnectSeconds", number(0)},
       {"HeartbeatSeconds", number(0)},
       {"BrokerHost", text("")},
       {"BrokerPort", number(0)},
       {"BrokerAuthFile", text("")}},
  };
  for (const RegistryValues& values : all_missing) {
    const AgentRuntimeConfig config = config_from_service_values(values);
    EXPECT_EQ(config.server_url, SERVER_URL);
    EXPECT_EQ(config.state_dir, fs::path("C:\\ProgramData\\Tessovar"));
    EXPECT_EQ(config.enrollment_code_file, fs::path("C:\\ProgramData\\Tessovar\\enrollment.code"));
    EXPECT_EQ(config.reconnect_seconds, 3.0);
    EXPECT_EQ(config.heartbeat_seconds, 20.0);
    EXPECT_EQ(config.privileged_broker_host, "");
    EXPECT_EQ(config.privileged_broker_port, 0);
    EXPECT_FALSE(config.privileged_broker_auth_file.has_value());
    EXPECT_FALSE(config.privileged_broker_socket.has_value());
    EXPECT_FALSE(config.allow_insecure_loopback_enrollment);
    EXPECT_FALSE(config.allow_insecure_loopback_transport);
  }
}

TEST(ConfigFromServiceValues, ValuesAreTakenAsStoredAndConverted) {
  const AgentRuntimeConfig config = config_from_service_values({
      {"ServerUrl", text("  " + SERVER_URL + "\t")},
      {"StateDir", text(" %ProgramData%\\Other ")},  // no expansion of references
      {"EnrollmentCodeFile", text(" D:\\codes\\one.code ")},
      {"ReconnectSeconds", text(" 2.5 ")},
      {"HeartbeatSeconds", number(45)},
      {"BrokerHost", text(" 127.0.0.1 ")},
      {"BrokerPort", text("18766")},
      {"BrokerAuthFile", text(" C:\\ProgramData\\Tessovar\\broker.key ")},
  });
  EXPECT_EQ(config.server_url, SERVER_URL);
  EXPECT_EQ(config.state_dir, fs::path("%ProgramData%\\Other"));
  EXPECT_EQ(config.enrollment_code_file, fs::path("D:\\codes\\one.code"));
  EXPECT_EQ(config.reconnect_seconds, 2.5);
  EXPECT_EQ(config.heartbeat_seconds, 45.0);
  EXPECT_EQ(config.privileged_broker_host, "127.0.0.1");
  EXPECT_EQ(config.privileged_broker_port, 18766);
  EXPECT_EQ(config.privileged_broker_auth_file, fs::path("C:\\ProgramData\\Tessovar\\broker.key"));
  EXPECT_FALSE(config.allow_insecure_loopback_transport);
}

TEST(ConfigFromServiceValues, TheCodeFileStaysInTheDefaultDirectoryWhateverStateDirSays) {
  const AgentRuntimeConfig config =
      config_from_service_values({{"ServerUrl", text(SERVER_URL)}, {"StateDir", text("D:\\T")}});
  EXPECT_EQ(config.state_dir, fs::path("D:\\T"));
  EXPECT_EQ(config.enrollment_code_file, fs::path("C:\\ProgramData\\Tessovar\\enrollment.code"));

  // White space alone is not missing; it means no code file at all.
  EXPECT_FALSE(config_from_service_values(
                   {{"ServerUrl", text(SERVER_URL)}, {"EnrollmentCodeFile", text("  ")}})
                   .enrollment_code_file.has_value());
}

TEST(ConfigFromServiceValues, TheNumberZeroIsMissingButTheTextZeroIsNot) {
  const RegistryValues base = {{"ServerUrl", text(SERVER_URL)}};
  auto with = [&](const char* name, RegistryValue value) {
    RegistryValues values = base;
    values[name] = std::move(value);
    return values;
  };
  EXPECT_EQ(config_from_service_values(with("ReconnectSeconds", number(0))).reconnect_seconds, 3.0);
  EXPECT_EQ(refusal(with("ReconnectSeconds", text("0"))), "reconnect_seconds must be positive");
  EXPECT_EQ(config_from_service_values(with("HeartbeatSeconds", number(0))).heartbeat_seconds,
            20.0);
  EXPECT_EQ(refusal(with("HeartbeatSeconds", text("0"))), "heartbeat_seconds must be positive");
  EXPECT_EQ(config_from_service_values(with("BrokerPort", text("0"))).privileged_broker_port, 0);
}

TEST(ConfigFromServiceValues, RefusalsInOrder) {
  const std::string REQUIRED = "Windows service parameter ServerUrl is required";
  const std::pair<RegistryValues, std::string> cases[] = {
      {{}, REQUIRED},
      {{{"ServerUrl", text("")}}, REQUIRED},
      {{{"ServerUrl", text(" \t ")}}, REQUIRED},
      {{{"ServerUrl", number(0)}}, REQUIRED},
      // ServerUrl is tested before anything is converted.
      {{{"ReconnectSeconds", text("soon")}}, REQUIRED},
      {{{"ServerUrl", text(SERVER_URL)}, {"ReconnectSeconds", text("soon")}},
       "Windows service parameter ReconnectSeconds must be a number"},
      {{{"ServerUrl", text(SERVER_URL)}, {"HeartbeatSeconds", text("1,5")}},
       "Windows service parameter HeartbeatSeconds must be a number"},
      {{{"ServerUrl", text(SERVER_URL)}, {"BrokerPort", text("18766.0")}},
       "Windows service parameter BrokerPort must be a whole number"},
      // Conversions run in table order, all before validation.
      {{{"ServerUrl", text(SERVER_URL)},
        {"ReconnectSeconds", text("x")},
        {"HeartbeatSeconds", text("y")}},
       "Windows service parameter ReconnectSeconds must be a number"},
      {{{"ServerUrl", text(SERVER_URL)},
        {"ReconnectSeconds", text("0")},
        {"BrokerPort", text("y")}},
       "Windows service parameter BrokerPort must be a whole number"},
      {{{"ServerUrl", text(SERVER_URL)}, {"HeartbeatSeconds", text("-1")}},
       "heartbeat_seconds must be positive"},
      // The configuration's own validation.
      {{{"ServerUrl", text(SERVER_URL)}, {"BrokerAuthFile", text("C:\\k")}},
       "privileged broker endpoint is required when auth file is configured"},
      {{{"ServerUrl", text(SERVER_URL)},
        {"BrokerHost", text("0.0.0.0")},
        {"BrokerPort", number(18766)},
        {"BrokerAuthFile", text("C:\\k")}},
       "privileged broker host must be loopback"},
      {{{"ServerUrl", text(SERVER_URL)},
        {"BrokerHost", text("127.0.0.1")},
        {"BrokerPort", number(80)},
        {"BrokerAuthFile", text("C:\\k")}},
       "privileged broker port is invalid"},
      {{{"ServerUrl", text(SERVER_URL)},
        {"BrokerHost", text("127.0.0.1")},
        {"BrokerPort", number(18766)}},
       "privileged broker auth file is required"},
      {{{"ServerUrl", text(SERVER_URL)},
        {"BrokerPort", number(18766)},
        {"BrokerAuthFile", text("C:\\k")}},
       "privileged broker host must be loopback"},
  };
  for (const auto& [values, message] : cases) {
    EXPECT_EQ(refusal(values), message) << describe(values);
  }
}

using ServiceThread = test_support::ServiceThread<TessovarWindowsService>;

// A stand-in for run_agent: records the configuration, tells the test that it runs, then
// waits until it is cancelled, or fails at once with `failure` when one is set.
class FakeAgent {
 public:
  AgentRunFunction function() {
    return [this](AgentRuntimeConfig config) -> asio::awaitable<void> {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        configs_.push_back(config);
      }
      started_.set_value();
      if (failure_) std::rethrow_exception(failure_);
      asio::steady_timer forever(co_await asio::this_coro::executor,
                                 std::chrono::steady_clock::time_point::max());
      try {
        co_await forever.async_wait(asio::use_awaitable);
      } catch (...) {
        if (fail_when_cancelled_) throw core::RuntimeError("lost the connection while stopping");
        throw;
      }
    };
  }

  void fail_with(std::exception_ptr failure) { failure_ = std::move(failure); }
  void fail_when_cancelled() { fail_when_cancelled_ = true; }
  bool started_within(double seconds) {
    return started_future_.wait_for(std::chrono::duration<double>(seconds)) ==
           std::future_status::ready;
  }
  std::vector<AgentRuntimeConfig> configs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return configs_;
  }

 private:
  std::mutex mutex_;
  std::vector<AgentRuntimeConfig> configs_;
  std::promise<void> started_;
  std::future<void> started_future_ = started_.get_future();
  std::exception_ptr failure_;
  bool fail_when_cancelled_ = false;
};

class WindowsServiceTest : public ::testing::Test {
 protected:
  WindowsServiceTest() {
    windows_.klass = core::PlatformClass::kWindows;
    windows_.system = "Windows";
    windows_.admin = false;  // LocalService is not elevated
    fs::create_directories(default_dir_);
    fs::create_directories(state_dir_);
  }

  void set_parameters(RegistryValues values) {
    registry_.set_key(std::string(SERVICE_PARAMETERS_KEY), std::move(values));
  }

  TessovarWindowsService& service(AgentRunFunction run) {
    service_.emplace(framework_, registry_, std::move(run), default_dir_);
    return *service_;
  }

  // Runs the service to its end under the fake dispatcher; returns what SvcDoRun threw.
  std::exception_ptr run_to_failure(TessovarWindowsService& service) {
    framework_.run_service_dispatcher(service);
    EXPECT_EQ(framework_.statuses(), (std::vector<std::string>{"running", "stopped-with-error"}));
    return framework_.failure();
  }

  static std::string error_file(const fs::path& directory) {
    return read_bytes(directory / "service-error.log");
  }

  test_support::FakePlatform windows_;
  core::ScopedPlatform platform_{windows_};
  testing::TempDir temp_;
  const fs::path default_dir_ = temp_ / "ProgramData-Tessovar";
  const fs::path state_dir_ = temp_ / "elsewhere";
  FakeRegistry registry_;
  FakeServiceFramework framework_;
  FakeAgent agent_;
  std::optional<TessovarWindowsService> service_;
};

TEST(ConfigFromServiceValues, TheBrokerEndpointAtTheEdgesOfThePortRange) {
  const std::pair<RegistryValue, int> ports[] = {
      {number(1024), 1024}, {number(65535), 65535}, {text("65535"), 65535}};
  for (const auto& [port, expected] : ports) {
    const AgentRuntimeConfig config = config_from_service_values(
        {{"ServerUrl", text(SERVER_URL)},
         {"BrokerHost", text("::1")},
         {"BrokerPort", port},
         {"BrokerAuthFile", text("C:\\ProgramData\\Tessovar\\broker.key")}});
    EXPECT_EQ(config.privileged_broker_host, "::1");
    EXPECT_EQ(config.privileged_broker_port, expected);
  }
  EXPECT_EQ(refusal({{"ServerUrl", text(SERVER_URL)},
                     {"BrokerHost", text("127.0.0.1")},
                     {"BrokerPort", number(65536)},
                     {"BrokerAuthFile", text("C:\\k")}}),
            "privileged broker port is invalid");
}

TEST_F(WindowsServiceTest, LoadingTheConfiguration) {
  EXPECT_THROW(load_windows_service_config(registry_), core::NotFound);  // no Parameters key

  set_parameters({{"ServerUrl", text(SERVER_URL)},
                  {"StateDir", text(state_dir_.string())},
                  {"Unrelated", text("ignored")}});
  const AgentRuntimeConfig config = load_windows_service_config(registry_);
  EXPECT_EQ(config.server_url, SERVER_URL);
  EXPECT_EQ(config.state_dir, state_dir_);

  test_support::FakePlatform posix;
  core::ScopedPlatform installed(posix);
  try {
    load_windows_service_config(registry_);
    ADD_FAILURE() << "loaded off Windows";
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Windows service configuration is available on Windows only");
  }
}

TEST_F(WindowsServiceTest, NoServerUrlIsALoadConfigFailureInTheDefaultDirectory) {
  set_parameters({{"StateDir", text(state_dir_.string())}});
  TessovarWindowsService& svc = service(agent_.function());
  EXPECT_THROW(std::rethrow_exception(run_to_failure(svc)), core::InvalidArgument);

  EXPECT_EQ(error_file(default_dir_),
            "stage=load-config\r\ntype=ValueError\r\n"
            "message=Windows service parameter ServerUrl is required\r\n");
  EXPECT_FALSE(fs::exists(state_dir_ / "service-error.log"));
  const auto events = framework_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, "TessovarAgent");
  EXPECT_EQ(events[0].text,
            "TessovarAgent failed at load-config: ValueError: "
            "Windows service parameter ServerUrl is required");
  EXPECT_TRUE(agent_.configs().empty());
}

TEST_F(WindowsServiceTest, LoadConfigFailures) {
  const std::string missing_key = "[WinError 2] The system cannot find the file specified";
  const std::pair<std::optional<RegistryValues>, std::string> cases[] = {
      {std::nullopt, "type=FileNotFoundError\r\nmessage=" + missing_key},
      {RegistryValues{{"ServerUrl", text(SERVER_URL)},
                      {"StateDir", text(state_dir_.string())},
                      {"BrokerAuthFile", text("C:\\ProgramData\\Tessovar\\broker.key")}},
       "type=ValueError\r\n"
       "message=privileged broker endpoint is required when auth file is configured"},
      {RegistryValues{{"ServerUrl", text(SERVER_URL)},
                      {"StateDir", text(state_dir_.string())},
                      {"ReconnectSeconds", text("three")}},
       "type=ValueError\r\nmessage=Windows service parameter ReconnectSeconds must be a number"},
  };
  for (const auto& [parameters, lines] : cases) {
    FakeServiceFramework framework;
    FakeRegistry registry;
    if (parameters) registry.set_key(std::string(SERVICE_PARAMETERS_KEY), *parameters);
    TessovarWindowsService svc(framework, registry, agent_.function(), default_dir_);
    framework.run_service_dispatcher(svc);
    EXPECT_EQ(framework.statuses().back(), "stopped-with-error");
    // Recorded in the default directory, even when StateDir names another.
    EXPECT_EQ(error_file(default_dir_), "stage=load-config\r\n" + lines + "\r\n");
    EXPECT_FALSE(fs::exists(state_dir_ / "service-error.log"));
    ASSERT_EQ(framework.events().size(), 1u);
  }
  EXPECT_TRUE(agent_.configs().empty());
}

TEST_F(WindowsServiceTest, ARunFailureIsRecordedInStateDirOnOneCutLine) {
  write_bytes(state_dir_ / "service-error.log", "stage=old\r\n");
  set_parameters({{"ServerUrl", text(SERVER_URL)}, {"StateDir", text(state_dir_.string())}});
  const std::string message = "first line\r\nsecond line\n" + std::string(3000, 'x');
  agent_.fail_with(std::make_exception_ptr(core::RuntimeError(message)));
  TessovarWindowsService& svc = service(agent_.function());
  EXPECT_THROW(std::rethrow_exception(run_to_failure(svc)), core::RuntimeError);

  const std::string one_line = "first line  second line " + std::string(3000, 'x');
  EXPECT_EQ(error_file(state_dir_),
            "stage=run-agent\r\ntype=RuntimeError\r\nmessage=" + one_line.substr(0, 2000) + "\r\n");
  EXPECT_FALSE(fs::exists(default_dir_ / "service-error.log"));
  const auto events = framework_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "TessovarAgent failed at run-agent: RuntimeError: " + message);

  // The agent ran with the loaded configuration.
  const auto configs = agent_.configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].server_url, SERVER_URL);
  EXPECT_EQ(configs[0].state_dir, state_dir_);
}

TEST_F(WindowsServiceTest, AStopWhileTheAgentRunsEndsTheServiceWithoutARecord) {
  write_bytes(state_dir_ / "service-error.log", "stage=old\r\n");
  set_parameters({{"ServerUrl", text(SERVER_URL)}, {"StateDir", text(state_dir_.string())}});
  TessovarWindowsService& svc = service(agent_.function());
  ServiceThread running(framework_, svc);
  ASSERT_TRUE(agent_.started_within(WAIT_SECONDS));
  // An older error file is gone as soon as the configuration has loaded.
  EXPECT_FALSE(fs::exists(state_dir_ / "service-error.log"));

  svc.SvcStop();  // from this thread, as the service control thread does
  ASSERT_TRUE(running.finishes_within(WAIT_SECONDS));
  EXPECT_EQ(framework_.statuses(),
            (std::vector<std::string>{"running", "stop-pending", "stopped"}));
  EXPECT_TRUE(framework_.events().empty());
  EXPECT_FALSE(fs::exists(state_dir_ / "service-error.log"));
  EXPECT_FALSE(fs::exists(default_dir_ / "service-error.log"));

  svc.SvcStop();  // a late stop finds no loop and is ignored
}

TEST_F(WindowsServiceTest, AFailureWhileStoppingIsStillRecorded) {
  set_parameters({{"ServerUrl", text(SERVER_URL)}, {"StateDir", text(state_dir_.string())}});
  agent_.fail_when_cancelled();
  TessovarWindowsService& svc = service(agent_.function());
  ServiceThread running(framework_, svc);
  ASSERT_TRUE(agent_.started_within(WAIT_SECONDS));
  svc.SvcStop();
  ASSERT_TRUE(running.finishes_within(WAIT_SECONDS));
  EXPECT_EQ(framework_.statuses().back(), "stopped-with-error");
  EXPECT_EQ(error_file(state_dir_),
            "stage=run-agent\r\ntype=RuntimeError\r\n"
            "message=lost the connection while stopping\r\n");
}

TEST_F(WindowsServiceTest, AStopBeforeTheAgentStartsKeepsItFromStarting) {
  set_parameters({{"ServerUrl", text(SERVER_URL)}, {"StateDir", text(state_dir_.string())}});
  TessovarWindowsService& svc = service(agent_.function());
  svc.SvcStop();
  framework_.run_service_dispatcher(svc);
  EXPECT_EQ(framework_.statuses(),
            (std::vector<std::string>{"stop-pending", "running", "stopped"}));
  EXPECT_TRUE(agent_.configs().empty());
  EXPECT_TRUE(framework_.events().empty());
}

TEST_F(WindowsServiceTest, AnAgentThatEndsOnItsOwnEndsTheService) {
  set_parameters({{"ServerUrl", text(SERVER_URL)}, {"StateDir", text(state_dir_.string())}});
  TessovarWindowsService& svc =
      service([](AgentRuntimeConfig) -> asio::awaitable<void> { co_return; });
  framework_.run_service_dispatcher(svc);
  EXPECT_EQ(framework_.statuses(), (std::vector<std::string>{"running", "stopped"}));
  EXPECT_TRUE(framework_.events().empty());
}

TEST_F(WindowsServiceTest, TheRealAgentFailsToStartWithoutEnrollmentInStateDir) {
  write_bytes(state_dir_ / "service-error.log", "stage=old\r\n");
  set_parameters({{"ServerUrl", text(SERVER_URL)}, {"StateDir", text(state_dir_.string())}});
  TessovarWindowsService& svc = service(default_agent_run());
  EXPECT_THROW(std::rethrow_exception(run_to_failure(svc)), core::RuntimeError);

  const std::string file = error_file(state_dir_);
  EXPECT_EQ(file.rfind("stage=run-agent\r\ntype=RuntimeError\r\nmessage=", 0), 0u) << file;
  EXPECT_TRUE(fs::exists(state_dir_ / "node.json"));
  EXPECT_FALSE(fs::exists(state_dir_ / "credential.json"));
  EXPECT_FALSE(fs::exists(default_dir_ / "service-error.log"));
}

// Polls `condition` every 20 ms until it holds or WAIT_SECONDS pass.
template <typename F>
bool eventually(F condition) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(WAIT_SECONDS);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The real agent in the service against the reference server, run as a process on loopback
// with a certificate of the test's own CA.
class WindowsServiceWithServerTest : public WindowsServiceTest {
 protected:
  static constexpr const char* SERVER = TESSOVAR_SERVER_PROGRAM;

  void SetUp() override {
    pki_ = testing::make_test_pki(temp_.path());
    // The agent trusts the default store and its CA bundle; the test CA becomes both.
    env_.set("SSL_CERT_FILE", pki_.ca_cert.string())
        .set("SSL_CERT_DIR", std::nullopt)
        .set("TESSOVAR_CA_BUNDLE", pki_.ca_cert.string())
        .set("TESSOVAR_ENROLLMENT_CODE", std::nullopt);
    windows_.inherit_environment = true;
    fs::create_directory(data_dir());
    server_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{SERVER, "serve", "--listen", "127.0.0.1:0", "--cert",
                                 pki_.loopback.cert.string(), "--key", pki_.loopback.key.string(),
                                 "--data-dir", data_dir().string()},
        std::map<std::string, std::string>{{"HOME", temp_.path().string()}}, temp_.path());
    // The server announces {"listen":"127.0.0.1:PORT",...} once it is bound.
    ASSERT_TRUE(eventually([&] { return server_->out().find('\n') != std::string::npos; }))
        << server_->err();
    const std::string listen = core::parse_json(server_->out().substr(0, server_->out().find('\n')))
                                   .at("listen")
                                   .get<std::string>();
    server_url_ = "wss://localhost:" + listen.substr(listen.rfind(':') + 1) + "/agent";
  }

  void TearDown() override {
    if (!server_) return;
    server_->send_signal(SIGTERM);
    server_->wait_for(WAIT_SECONDS);
  }

  fs::path data_dir() const { return temp_ / "server"; }

  std::string new_code() const {
    testing::ChildProcess issue({SERVER, "enrollment-code", "--data-dir", data_dir().string()},
                                {{"HOME", temp_.path().string()}}, temp_.path());
    EXPECT_EQ(issue.exit_status(), 0) << issue.err();
    return core::parse_json(issue.out()).at("enrollment_code").get<std::string>();
  }

  testing::TestPki pki_;
  testing::ScopedEnv env_;
  std::unique_ptr<testing::ChildProcess> server_;
  std::string server_url_;
};

TEST_F(WindowsServiceWithServerTest, TheRealAgentConnectsAndAStopFromTheControlThreadEndsIt) {
  const fs::path code_file = temp_ / "enrollment.code";
  write_bytes(code_file, new_code() + "\r\n");
  write_bytes(state_dir_ / "service-error.log", "stage=old\r\n");
  set_parameters({{"ServerUrl", text(server_url_)},
                  {"StateDir", text(state_dir_.string())},
                  {"EnrollmentCodeFile", text(code_file.string())},
                  {"ReconnectSeconds", text("0.2")}});
  TessovarWindowsService& svc = service(default_agent_run());
  ServiceThread running(framework_, svc);

  // Start-up enrolls over HTTPS, stores the credential and deletes the used code file.
  ASSERT_TRUE(eventually([&] {
    return fs::exists(credential_path(state_dir_)) && !fs::exists(code_file);
  })) << server_->err();
  EXPECT_FALSE(fs::exists(state_dir_ / "service-error.log")) << error_file(state_dir_);
  ASSERT_FALSE(running.finishes_within(0)) << "the agent ended on its own";

  // The agent is connected: a request through the server reaches it and is answered.
  const std::string node_id = load_or_create_node_id(state_dir_);
  std::string answer;
  ASSERT_TRUE(eventually([&] {
    testing::ChildProcess call({SERVER, "call", node_id, "system_info", "--timeout", "10",
                                "--data-dir", data_dir().string()},
                               {{"HOME", temp_.path().string()}}, temp_.path());
    const int status = call.exit_status();
    answer = call.out();
    return status == 0;
  })) << answer;
  const core::Json response = core::parse_json(answer);
  EXPECT_EQ(response.at("ok"), true) << answer;

  svc.SvcStop();  // from this thread, as the service control thread does
  ASSERT_TRUE(running.finishes_within(WAIT_SECONDS));
  EXPECT_EQ(framework_.statuses(),
            (std::vector<std::string>{"running", "stop-pending", "stopped"}));
  EXPECT_TRUE(framework_.events().empty());
  EXPECT_FALSE(fs::exists(state_dir_ / "service-error.log"));
  EXPECT_FALSE(fs::exists(default_dir_ / "service-error.log"));
}

TEST(AgentServiceProgram, OffWindowsItRefusesToRun) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(agent_service_main({}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tessovar Windows service host can run only on Windows\n");

  for (const std::string arguments : {"", " install", " --bogus"}) {
    const std::string command =
        std::string(TESSOVAR_AGENT_SERVICE_PROGRAM) + arguments + " 2>&1 </dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(output, "tessovar Windows service host can run only on Windows\n");
  }
}

}  // namespace
}  // namespace tessovar::agent
