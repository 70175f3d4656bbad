/*
 * Tests the Windows privileged broker service against a fake Windows platform, a fake registry and
 * a fake service framework. broker_from_service_values turns the StateDir, BrokerHost, BrokerPort
 * and BrokerAuthFile values into a BrokerServiceSetup, and the tests check its defaults, its
 * conversions and the order of its checks. load_broker_service_values reads those values from the
 * registry Parameters key. Whole service runs go through the fake dispatcher, which records status
 * changes, event log entries and the thrown failure. The tests then check which directory and
 * stage receive broker-service-error.log. Real loopback sockets supply taken and free ports, and a
 * real client checks that a running service serves requests and then stops.
 */
#include "tessovar/broker/windows_broker_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/env_fixtures.h"
#include "support/fake_platform.h"
#include "support/fake_service_host.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/json.h"
#include "tessovar/core/platform.h"
#include "tessovar/core/service_values.h"

namespace tessovar::broker {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::RegistryValue;
using core::RegistryValues;
using test_support::FakeRegistry;
using test_support::FakeServiceFramework;

constexpr double WAIT_SECONDS = 30.0;  // generous bound for anything that should be prompt
// Holds 32 hexadecimal characters; tests derive a key one character short (31) and one of odd
// length (33) from it.
const std::string KEY_HEX = "00112233445566778899aabbccddeeff";

// These helpers fix which alternative the RegistryValue holds, so tests can tell the text "0"
// apart from the number 0.
RegistryValue text(const std::string& value) { return value; }
RegistryValue number(std::int64_t value) { return value; }

// Reads in binary so the \r\n line ends of the error file are compared exactly as written.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates so an earlier file's content is replaced; the temporary stream is flushed and closed
// at the end of the statement.
void write_bytes(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A listening IPv4 socket on 127.0.0.1; its port stays taken while the object lives.
class TakenPort {
 public:
  // Binding port 0 lets the kernel choose the port, and getsockname reads that choice back. On any
  // failure the socket is closed here, because a constructor that throws never reaches the
  // destructor.
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  // Closing in the destructor frees the port; copying is deleted so the descriptor is closed
  // exactly once.
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A port that was free a moment ago.
int free_port() { return TakenPort().port(); }

using ServiceThread = test_support::ServiceThread<TessovarPrivilegedBrokerService>;

// Each test starts with both directories present under a fresh temp directory and with the fake
// Windows platform installed. Member order matters: windows_ is built before platform_, which
// installs it, and temp_ is built before the paths derived from it.
class BrokerServiceTest : public ::testing::Test {
 protected:
  BrokerServiceTest() {
    fs::create_directories(default_dir_);
    fs::create_directories(state_dir_);
  }

  // admin is the answer to the administrator query; nullopt stands for a query that failed.
  static test_support::FakePlatform windows_platform(std::optional<bool> admin) {
    test_support::FakePlatform windows;
    windows.klass = core::PlatformClass::kWindows;
    windows.system = "Windows";
    windows.admin = admin;
    return windows;
  }

  // The key file in the default directory, where the service looks when BrokerAuthFile is
  // missing.
  void write_default_key(const std::string& content = KEY_HEX) {
    write_bytes(default_dir_ / "broker.key", content);
  }

  // Stores the values under SERVICE_PARAMETERS_KEY in the fake registry, the key that
  // load_broker_service_values and the service read.
  void set_parameters(RegistryValues values) {
    registry_.set_key(std::string(SERVICE_PARAMETERS_KEY), std::move(values));
  }

  // Skips the registry entirely. default_dir_ is the fallback for StateDir and the directory
  // searched for broker.key.
  BrokerServiceSetup setup(const RegistryValues& values) {
    return broker_from_service_values(values, default_dir_);
  }

  // Returns the InvalidArgument message, or a marker when setup succeeded, so EXPECT_EQ prints
  // what happened. Any other exception type propagates and fails the test.
  std::string refusal(const RegistryValues& values) {
    try {
      setup(values);
    } catch (const core::InvalidArgument& e) {
      return e.what();
    }
    return "<no InvalidArgument>";
  }

  static std::string error_file(const fs::path& directory) {
    return read_bytes(directory / "broker-service-error.log");
  }

  // Runs the service to its end under the fake dispatcher; returns what SvcDoRun threw.
  std::exception_ptr run_to_failure(TessovarPrivilegedBrokerService& service) {
    framework_.run_service_dispatcher(service);
    EXPECT_EQ(framework_.statuses(), (std::vector<std::string>{"running", "stopped-with-error"}));
    return framework_.failure();
  }

  test_support::FakePlatform windows_ = windows_platform(true);  // LocalSystem is elevated
  core::ScopedPlatform platform_{windows_};
  testing::TempDir temp_;
  const fs::path default_dir_ = temp_ / "ProgramData-Tessovar";
  const fs::path state_dir_ = temp_ / "elsewhere";
  FakeRegistry registry_;
  FakeServiceFramework framework_;
};

TEST_F(BrokerServiceTest, DefaultsServeOnTheDefaultEndpointWithTheDefaultKey) {
  write_default_key("  " + KEY_HEX + "\r\n");
  const BrokerServiceSetup defaults = setup({});
  EXPECT_EQ(defaults.state_dir, default_dir_);
  EXPECT_EQ(defaults.server->host(), "127.0.0.1");
  EXPECT_EQ(defaults.server->port(), 18766);

  // Missing means absent, an empty text or the number 0.
  const BrokerServiceSetup missing = setup({{"StateDir", text("")},
                                            {"BrokerHost", text("")},
                                            {"BrokerPort", number(0)},
                                            {"BrokerAuthFile", text("")}});
  EXPECT_EQ(missing.state_dir, default_dir_);
  EXPECT_EQ(missing.server->host(), "127.0.0.1");
  EXPECT_EQ(missing.server->port(), 18766);
}

// StateDir keeps its leading space, while host and port text are trimmed. Port text such as
// "+2000" converts to 2000, and 1024 and 65535 are accepted as the ends of the range.
TEST_F(BrokerServiceTest, ValuesAreConvertedAsStored) {
  write_default_key();
  const std::string key_elsewhere = (state_dir_ / "other.key").string();
  write_bytes(key_elsewhere, KEY_HEX);

  const BrokerServiceSetup configured = setup({{"StateDir", text(" " + state_dir_.string())},
                                               {"BrokerHost", text(" ::1\t")},
                                               {"BrokerPort", text(" 65535 ")},
                                               {"BrokerAuthFile", text(key_elsewhere)}});
  EXPECT_EQ(configured.state_dir, fs::path(" " + state_dir_.string()));  // not trimmed
  EXPECT_EQ(configured.server->host(), "::1");
  EXPECT_EQ(configured.server->port(), 65535);

  const std::pair<RegistryValue, int> ports[] = {
      {number(1024), 1024}, {number(65535), 65535}, {text("18767"), 18767}, {text("+2000"), 2000}};
  for (const auto& [port, expected] : ports) {
    EXPECT_EQ(setup({{"BrokerPort", port}}).server->port(), expected);
  }
  for (const char* host : {"localhost", "127.0.0.1", "::1"}) {
    EXPECT_EQ(setup({{"BrokerHost", text(host)}}).server->host(), host);
  }
}

// The host is checked before the port, and the port before the key, so only the first bad value's
// message appears. Ports outside 1024..65535 are refused. 4294985062 would become 18766 if cut to
// 32 bits, so it must be refused rather than wrapped. Port text that is not a whole number
// ("eighty", "18766.0") fails during conversion, ahead of every other check.
TEST_F(BrokerServiceTest, HostPortAndKeyAreTestedInThisOrder) {
  write_default_key();
  const std::string short_key = (temp_ / "short.key").string();
  write_bytes(short_key, KEY_HEX.substr(0, 31));
  const std::string odd_key = (temp_ / "odd.key").string();
  write_bytes(odd_key, KEY_HEX + "a");
  const std::string empty_key = (temp_ / "empty.key").string();
  write_bytes(empty_key, "");

  const std::string HOST = "Windows privileged broker host must be loopback";
  const std::string PORT = "Windows privileged broker port is invalid";
  const std::string WHOLE = "Windows service parameter BrokerPort must be a whole number";
  const std::string SHORT = "Windows privileged broker auth key is missing or too short";
  const std::pair<RegistryValues, std::string> cases[] = {
      {{{"BrokerHost", text("0.0.0.0")}}, HOST},
      {{{"BrokerHost", text("LOCALHOST")}}, HOST},
      {{{"BrokerHost", text("127.0.0.2")}}, HOST},
      {{{"BrokerHost", text("   ")}}, HOST},  // empty after trimming
      {{{"BrokerHost", number(1)}}, HOST},
      {{{"BrokerPort", number(80)}}, PORT},
      {{{"BrokerPort", number(1023)}}, PORT},
      {{{"BrokerPort", number(65536)}}, PORT},
      {{{"BrokerPort", number(-1)}}, PORT},
      {{{"BrokerPort", number(4294985062)}}, PORT},  // 2^32 + 18766 must not wrap round
      {{{"BrokerPort", text("0")}}, PORT},           // the text "0" is not missing
      {{{"BrokerPort", text("eighty")}}, WHOLE},
      {{{"BrokerPort", text("18766.0")}}, WHOLE},
      {{{"BrokerHost", text("0.0.0.0")}, {"BrokerPort", number(80)}}, HOST},
      {{{"BrokerPort", number(80)}, {"BrokerAuthFile", text(short_key)}}, PORT},
      // A port text that holds no number fails while converting, before the host is tested.
      {{{"BrokerHost", text("0.0.0.0")}, {"BrokerPort", text("x")}}, WHOLE},
      {{{"BrokerAuthFile", text(short_key)}}, SHORT},
      {{{"BrokerAuthFile", text(empty_key)}}, SHORT},
      {{{"BrokerAuthFile", text(odd_key)}},
       "Windows privileged broker auth key must be hexadecimal"},
  };
  // The label lists the inputs through service_value_text, so a failing case can be identified.
  for (const auto& [values, message] : cases) {
    std::string described;
    for (const auto& [name, value] : values)
      described += name + "=" + core::service_value_text(value) + " ";
    EXPECT_EQ(refusal(values), message) << described;
  }
}

// A broker.key under StateDir is ignored: without one in default_dir_, setup throws NotFound. Once
// the default key exists, the same StateDir is accepted.
TEST_F(BrokerServiceTest, TheDefaultKeyIsInTheDefaultDirectoryWhateverStateDirSays) {
  write_bytes(state_dir_ / "broker.key", KEY_HEX);  // not where the service looks
  EXPECT_THROW(setup({{"StateDir", text(state_dir_.string())}}), core::NotFound);
  write_default_key();
  EXPECT_EQ(setup({{"StateDir", text(state_dir_.string())}}).state_dir, state_dir_);
  // BrokerAuthFile is taken as stored: a trailing space names another file.
  EXPECT_THROW(setup({{"BrokerAuthFile", text((default_dir_ / "broker.key ").string())}}),
               core::NotFound);
}

// Loading keeps only the broker's values and drops Unrelated. It keeps number 0 as stored, because
// treating it as missing happens later in setup.
TEST_F(BrokerServiceTest, LoadingValues) {
  // No Parameters key: not found, never a server with defaults.
  EXPECT_THROW(load_broker_service_values(registry_), core::NotFound);

  set_parameters({{"BrokerPort", number(0)}, {"Unrelated", text("x")}});
  EXPECT_EQ(load_broker_service_values(registry_), (RegistryValues{{"BrokerPort", number(0)}}));

  test_support::FakePlatform posix;
  // Overrides the fixture's Windows platform for the rest of this scope, so the load must refuse.
  core::ScopedPlatform installed(posix);
  try {
    load_broker_service_values(registry_);
    ADD_FAILURE() << "loaded off Windows";
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Windows broker service configuration is available on Windows only");
  }
}

// Without a Parameters key, the run fails at stage load-config. The failure is written in \r\n
// lines to the default directory and mirrored in exactly one event from source
// TessovarPrivilegedBroker.
TEST_F(BrokerServiceTest, NoParametersKeyIsALoadConfigFailureInTheDefaultDirectory) {
  TessovarPrivilegedBrokerService service(framework_, registry_, default_dir_);
  EXPECT_THROW(std::rethrow_exception(run_to_failure(service)), core::NotFound);

  const std::string message = "[WinError 2] The system cannot find the file specified";
  EXPECT_EQ(error_file(default_dir_),
            "stage=load-config\r\ntype=FileNotFoundError\r\nmessage=" + message + "\r\n");
  const auto events = framework_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, "TessovarPrivilegedBroker");
  EXPECT_EQ(events[0].text,
            "TessovarPrivilegedBroker failed at load-config: FileNotFoundError: " + message);
}

// A configured StateDir does not move a load-config record: the key is missing, so the record
// stays in the default directory.
TEST_F(BrokerServiceTest, AKeyFailureIsRecordedInTheDefaultDirectoryNotInStateDir) {
  set_parameters({{"StateDir", text(state_dir_.string())}});  // and no key file anywhere
  TessovarPrivilegedBrokerService service(framework_, registry_, default_dir_);
  EXPECT_THROW(std::rethrow_exception(run_to_failure(service)), core::NotFound);

  EXPECT_EQ(error_file(default_dir_).rfind("stage=load-config\r\ntype=FileNotFoundError\r\n", 0),
            0u);
  EXPECT_FALSE(fs::exists(state_dir_ / "broker-service-error.log"));
}

// A port refused by setup surfaces as InvalidArgument and is recorded under type ValueError, with
// setup's own message.
TEST_F(BrokerServiceTest, ABadPortIsRecordedWithItsMessage) {
  write_default_key();
  set_parameters({{"BrokerPort", number(80)}});
  TessovarPrivilegedBrokerService service(framework_, registry_, default_dir_);
  EXPECT_THROW(std::rethrow_exception(run_to_failure(service)), core::InvalidArgument);
  EXPECT_EQ(error_file(default_dir_),
            "stage=load-config\r\ntype=ValueError\r\n"
            "message=Windows privileged broker port is invalid\r\n");
  const auto events = framework_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text,
            "TessovarPrivilegedBroker failed at load-config: ValueError: "
            "Windows privileged broker port is invalid");
}

// Once configuration has loaded, failures go to StateDir. The file must begin with stage=serve, so
// the old content is gone. The TakenPort stays alive through the run so that bind fails.
TEST_F(BrokerServiceTest, APortAlreadyTakenIsAServeFailureInStateDir) {
  write_default_key();
  write_bytes(state_dir_ / "broker-service-error.log", "stage=old\r\n");
  const TakenPort taken;
  set_parameters({{"StateDir", text(state_dir_.string())}, {"BrokerPort", number(taken.port())}});
  TessovarPrivilegedBrokerService service(framework_, registry_, default_dir_);
  EXPECT_THROW(std::rethrow_exception(run_to_failure(service)), core::OsError);

  const std::string file = error_file(state_dir_);
  EXPECT_EQ(file.rfind("stage=serve\r\ntype=", 0), 0u) << file;
  EXPECT_FALSE(fs::exists(default_dir_ / "broker-service-error.log"));
  const auto events = framework_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text.rfind("TessovarPrivilegedBroker failed at serve: ", 0), 0u);
}

// Requests are served on the service's thread, so the handler guards served with a mutex. A clean
// stop leaves no event and no error file in either directory, and after the stop
// wait_until_listening(0) reports no port.
TEST_F(BrokerServiceTest, AStopWhileServingEndsTheServiceWithoutARecord) {
  write_default_key();
  write_bytes(state_dir_ / "broker-service-error.log", "stage=old\r\n");
  set_parameters({{"StateDir", text(state_dir_.string())}, {"BrokerPort", number(free_port())}});
  std::mutex mutex;
  std::vector<Json> served;
  TessovarPrivilegedBrokerService service(framework_, registry_, default_dir_,
                                          [&](const Json& request) {
                                            std::lock_guard<std::mutex> lock(mutex);
                                            served.push_back(request);
                                            return Json{{"protocol", 1},
                                                        {"type", "response"},
                                                        {"request_id", request["request_id"]},
                                                        {"ok", true},
                                                        {"result", {{"served", true}}}};
                                          });
  ServiceThread running(framework_, service);

  // Yields the port once the server listens, which is also after the configuration has loaded.
  const std::optional<int> port = service.wait_until_listening(WAIT_SECONDS);
  ASSERT_TRUE(port.has_value());
  // An older error file is gone as soon as the configuration has loaded.
  EXPECT_FALSE(fs::exists(state_dir_ / "broker-service-error.log"));

  // A client holding the key from the key file is served.
  const WindowsPrivilegedBrokerClient client = WindowsPrivilegedBrokerClient::from_auth_file(
      (default_dir_ / "broker.key").string(), "127.0.0.1", *port, WAIT_SECONDS);
  EXPECT_EQ(client.call("directory_list", {{"path", "/"}, {"privilege", "root"}}),
            (Json{{"served", true}}));
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0]["method"], "directory_list");
  }

  service.SvcStop();  // from this thread, as the service control thread does
  ASSERT_TRUE(running.finishes_within(WAIT_SECONDS));
  EXPECT_EQ(framework_.statuses(),
            (std::vector<std::string>{"running", "stop-pending", "stopped"}));
  EXPECT_TRUE(framework_.events().empty());
  EXPECT_FALSE(fs::exists(state_dir_ / "broker-service-error.log"));
  EXPECT_FALSE(fs::exists(default_dir_ / "broker-service-error.log"));
  EXPECT_FALSE(service.wait_until_listening(0).has_value());
}

// A stop requested before the dispatcher runs is recorded first as stop-pending. The service then
// reports running and stopped without ever serving, and writes no error record.
TEST_F(BrokerServiceTest, AStopBeforeServingKeepsTheServerFromStarting) {
  write_default_key();
  set_parameters({{"BrokerPort", number(free_port())}});
  TessovarPrivilegedBrokerService service(framework_, registry_, default_dir_);
  service.SvcStop();
  framework_.run_service_dispatcher(service);
  EXPECT_EQ(framework_.statuses(),
            (std::vector<std::string>{"stop-pending", "running", "stopped"}));
  EXPECT_TRUE(framework_.events().empty());
  EXPECT_FALSE(fs::exists(default_dir_ / "broker-service-error.log"));
}

// No handler is passed, so the broker's own dispatcher runs the command. Each case gets a new
// framework, service and free port. Refusals reach the client as OsError of kind OSError, carrying
// the dispatcher's message.
TEST_F(BrokerServiceTest, TheBrokersOwnDispatcherServesRootOnlyWithAnElevatedToken) {
  write_default_key();
  // (A command: file paths are held to the Windows rules of this fake platform.)
  const Json params = {{"argv", {"/bin/echo", "served"}}, {"privilege", "root"}};
  struct Case {
    std::optional<bool> elevated;  // the administrator query's answer; nullopt: it failed
    std::string refusal;           // empty: served
  };
  const Case cases[] = {
      {true, ""},
      {false, "root privilege requested but Windows Agent is not running elevated"},
      {std::nullopt, "cannot determine Windows Agent token privilege"},
  };
  for (const Case& c : cases) {
    // windows_ is the platform the fixture installed, so changing it here changes the answer the
    // running broker sees.
    windows_.admin = c.elevated;  // read by the broker's dispatcher at each request
    set_parameters({{"BrokerPort", number(free_port())}});
    FakeServiceFramework framework;
    TessovarPrivilegedBrokerService service(framework, registry_, default_dir_);
    ServiceThread running(framework, service);
    const std::optional<int> port = service.wait_until_listening(WAIT_SECONDS);
    ASSERT_TRUE(port.has_value());
    const WindowsPrivilegedBrokerClient client = WindowsPrivilegedBrokerClient::from_auth_file(
        (default_dir_ / "broker.key").string(), "127.0.0.1", *port, WAIT_SECONDS);
    if (c.refusal.empty()) {
      const Json result = client.call("exec", params);
      EXPECT_EQ(result["privilege"], "root");
      EXPECT_EQ(result["exit_code"], 0) << result.dump();
      EXPECT_EQ(result["stdout"], "served\n");
    } else {
      try {
        client.call("exec", params);
        ADD_FAILURE() << "served without an elevated token";
      } catch (const core::OsError& e) {
        EXPECT_EQ(e.kind(), "OSError");  // the broker reports its dispatcher's errors so
        EXPECT_EQ(e.what(), c.refusal);
      }
    }
    service.SvcStop();
    ASSERT_TRUE(running.finishes_within(WAIT_SECONDS));
    EXPECT_TRUE(framework.events().empty());
  }
}

// Calls broker_service_main directly and then runs the built program through a shell, with stderr
// merged into the pipe and stdin from /dev/null. Whether or not a command is given, the program
// must exit normally with status 1 and print only the refusal line.
TEST(BrokerServiceProgram, OffWindowsItRefusesToRun) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(broker_service_main({}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Tessovar Windows privileged broker can run only on Windows\n");

  // The program itself, with and without a command.
  for (const std::string arguments : {"", " install"}) {
    const std::string command =
        std::string(TESSOVAR_BROKER_PROGRAM) + arguments + " 2>&1 </dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = ::pclose(pipe);
    // WIFEXITED rules out an end by signal before the exit status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(output, "Tessovar Windows privileged broker can run only on Windows\n");
  }
}

}  // namespace
}  // namespace tessovar::broker
