/*
 * Tests the service host program. parse_service_command accepts exactly one known lowercase word.
 * run_service_program first checks the installed platform class; off Windows it prints the given
 * message and returns 1 without touching the framework. On Windows, no arguments run the service
 * under the framework's dispatcher, while one known word goes to handle_command, whose status is
 * returned. An unknown word prints the usage and returns 2. FakeServiceFramework records the
 * commands and status reports it receives, and RecordingService counts runs and stops.
 */
#include "tessovar/core/service_host.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "support/fake_service_host.h"
#include "tessovar/core/platform.h"

namespace tessovar::core {
namespace {

using test_support::FakeServiceFramework;

constexpr ServiceDefinition DEFINITION{"TestService", "Test Service", "A test service", ""};

// Counts SvcDoRun and SvcStop calls; setting fail makes SvcDoRun throw, to exercise failure
// reporting.
class RecordingService final : public ServiceBase {
 public:
  using ServiceBase::ServiceBase;
  // Returns a reference to a namespace-scope constant, so it stays valid for any caller.
  const ServiceDefinition& definition() const noexcept override { return DEFINITION; }
  void SvcDoRun() override {
    ++runs;
    if (fail) throw std::runtime_error("run failed");
  }
  void SvcStop() noexcept override { ++stops; }
  int runs = 0;
  int stops = 0;
  bool fail = false;
};

// A framework whose dispatcher cannot start, as when the program is run from a console.
class NoDispatcherFramework final : public ServiceFramework {
 public:
  // Throws the way a dispatcher does when it cannot connect; the program turns this into an error
  // line and status 1.
  void run_service_dispatcher(ServiceBase&) override {
    throw std::runtime_error("[WinError 1063] The service process could not connect");
  }
  int handle_command(ServiceBase&, ServiceCommand, std::ostream&, std::ostream&) override {
    return 0;
  }
  void report_stop_pending() noexcept override {}
  void log_error_event(std::string_view, std::string_view) noexcept override {}
};

TEST(ParseServiceCommand, OneKnownWordOnly) {
  // Matching is exact and case-sensitive: capitals, dashes, extra arguments, an empty word or no
  // argument all give nullopt.
  const std::pair<std::vector<std::string>, std::optional<ServiceCommand>> cases[] = {
      {{"install"}, ServiceCommand::kInstall},
      {{"update"}, ServiceCommand::kUpdate},
      {{"remove"}, ServiceCommand::kRemove},
      {{"start"}, ServiceCommand::kStart},
      {{"stop"}, ServiceCommand::kStop},
      {{"restart"}, ServiceCommand::kRestart},
      {{"debug"}, ServiceCommand::kDebug},
      {{"Install"}, std::nullopt},
      {{"--install"}, std::nullopt},
      {{"install", "now"}, std::nullopt},
      {{""}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [arguments, expected] : cases) {
    // The first argument is printed so a failing case can be identified.
    EXPECT_EQ(parse_service_command(arguments), expected)
        << (arguments.empty() ? "<none>" : arguments.front());
  }
}

class ServiceProgramTest : public ::testing::Test {
 protected:
  int run(ServiceBase& service, const std::vector<std::string>& arguments) {
    // Fixes the program name and off-Windows message, and collects output in the fixture's
    // streams.
    return run_service_program(service, "test-service", arguments,
                               "Test service can run only on Windows", out_, err_);
  }
  // Built once per fixture with the Windows class; each test installs it with ScopedPlatform when
  // needed.
  test_support::FakePlatform windows_ = [] {
    test_support::FakePlatform p;
    p.klass = PlatformClass::kWindows;
    return p;
  }();
  FakeServiceFramework framework_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(ServiceProgramTest, OffWindowsPrintsTheMessageAndTouchesNothing) {
  // Both non-Windows classes are checked, each returning 1 and printing the message with a
  // newline.
  for (const PlatformClass klass : {PlatformClass::kPosix, PlatformClass::kOther}) {
    test_support::FakePlatform other;
    other.klass = klass;
    ScopedPlatform installed(other);
    RecordingService service(framework_);
    std::ostringstream err;
    EXPECT_EQ(run_service_program(service, "test-service", {"install"},
                                  "Test service can run only on Windows", out_, err),
              1);
    EXPECT_EQ(err.str(), "Test service can run only on Windows\n");
    EXPECT_EQ(service.runs, 0);
  }
  // The shared framework received no commands or statuses across either pass.
  EXPECT_TRUE(framework_.commands().empty());
  EXPECT_TRUE(framework_.statuses().empty());
}

TEST_F(ServiceProgramTest, WithoutArgumentsHostsTheServiceUnderTheDispatcher) {
  ScopedPlatform installed(windows_);
  RecordingService service(framework_);
  EXPECT_EQ(run(service, {}), 0);
  EXPECT_EQ(service.runs, 1);
  // A normal run reports running, then stopped.
  EXPECT_EQ(framework_.statuses(), (std::vector<std::string>{"running", "stopped"}));

  // A failed run is the framework's to report; the program itself ends normally.
  RecordingService failing(framework_);
  failing.fail = true;
  // Status 0 even though the run threw; the framework records "stopped-with-error" and nothing is
  // printed.
  EXPECT_EQ(run(failing, {}), 0);
  EXPECT_EQ(framework_.statuses().back(), "stopped-with-error");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ServiceProgramTest, ADispatcherThatCannotStartEndsWithStatusOne) {
  ScopedPlatform installed(windows_);
  NoDispatcherFramework framework;
  RecordingService service(framework);
  EXPECT_EQ(run(service, {}), 1);
  // The error line is the program name, ": " and the exception text.
  EXPECT_EQ(err_.str(), "test-service: [WinError 1063] The service process could not connect\n");
}

TEST_F(ServiceProgramTest, ArgumentsGoToTheCommandLineHandling) {
  ScopedPlatform installed(windows_);
  RecordingService service(framework_);
  EXPECT_EQ(run(service, {"install"}), 0);
  // The framework's command status passes through as the program's return value.
  framework_.set_command_status(1);
  EXPECT_EQ(run(service, {"stop"}), 1);
  EXPECT_EQ(framework_.commands(),
            (std::vector<ServiceCommand>{ServiceCommand::kInstall, ServiceCommand::kStop}));
  // Commands never run the service itself.
  EXPECT_EQ(service.runs, 0);
}

TEST_F(ServiceProgramTest, AnUnknownCommandPrintsTheUsage) {
  ScopedPlatform installed(windows_);
  RecordingService service(framework_);
  // A near miss such as "instal" is not accepted; it returns 2 and reaches no framework command.
  EXPECT_EQ(run(service, {"instal"}), 2);
  EXPECT_EQ(err_.str(), service_usage("test-service") + "\n");
  EXPECT_NE(err_.str().find("install | update | remove | start | stop | restart | debug"),
            std::string::npos);
  EXPECT_TRUE(framework_.commands().empty());
}

TEST(NativeServiceFacilities, OffWindowsNothingIsHosted) {
  ServiceFramework& framework = native_service_framework();
  RecordingService service(framework);
  // On this host the native framework throws OsError for dispatch, returns 1 for commands, and its
  // noexcept reporting calls do nothing visible.
  EXPECT_THROW(framework.run_service_dispatcher(service), OsError);
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(framework.handle_command(service, ServiceCommand::kInstall, out, err), 1);
  framework.report_stop_pending();
  framework.log_error_event("TestService", "ignored");
  EXPECT_EQ(service.runs, 0);
}

}  // namespace
}  // namespace tessovar::core
