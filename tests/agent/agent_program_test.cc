// End-to-end tests of the `tessovar-agent` program, run as a real process.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/child_process.h"
#include "support/env_fixtures.h"

namespace tessovar::agent {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::TempDir;

constexpr const char* AGENT = TESSOVAR_AGENT_PROGRAM;

class AgentProgramTest : public ::testing::Test {
 protected:
  // An environment with nothing of the caller's: a home and a state directory in the
  // temporary directory (neither created).
  std::map<std::string, std::string> base_env() const {
    return {{"HOME", (dir_ / "home").string()},
            {"TESSOVAR_STATE_DIR", state_dir().string()},
            {"PATH", "/usr/bin:/bin"}};
  }

  fs::path state_dir() const { return dir_ / "state"; }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args,
                                      const std::map<std::string, std::string>& env) const {
    args.insert(args.begin(), AGENT);
    return std::make_unique<ChildProcess>(args, env, dir_.path());
  }

  TempDir dir_;
};

TEST_F(AgentProgramTest, VersionPrintsAndTouchesNoStateDirectory) {
  const bool default_dir_existed = fs::exists("/var/lib/tessovar");
  for (const bool with_state_dir : {true, false}) {
    std::map<std::string, std::string> env = base_env();
    env["XDG_STATE_HOME"] = (dir_ / "xdg").string();
    if (!with_state_dir) env.erase("TESSOVAR_STATE_DIR");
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

TEST_F(AgentProgramTest, MalformedCommandLinesExitWithUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"stray"},
      {"--no-such-option"},
      {"--reconnect-seconds", "soon"},
      {"--privileged-broker-port", "eighty"},
  };
  for (const auto& args : cases) {
    auto agent = start(args, base_env());
    EXPECT_EQ(agent->exit_status(), 2) << args[0];
    EXPECT_NE(agent->err().find("Usage: tessovar-agent"), std::string::npos) << agent->err();
    EXPECT_EQ(agent->out(), "");
  }
  EXPECT_FALSE(fs::exists(state_dir()));
}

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
  const std::vector<Case> cases = {
      {{}, {}, "TESSOVAR_SERVER_URL or --server is required"},
      {{"--server", ""}, {}, "TESSOVAR_SERVER_URL or --server is required"},
      {{"--server", ""},
       {{"TESSOVAR_SERVER_URL", "wss://env.example"}},
       "TESSOVAR_SERVER_URL or --server is required"},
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
    env.insert(c.env.begin(), c.env.end());
    auto agent = start(c.args, env);
    EXPECT_EQ(agent->exit_status(), 1) << c.message;
    EXPECT_EQ(agent->err(), std::string(c.message) + "\n");
    EXPECT_EQ(agent->out(), "");
  }
  EXPECT_FALSE(fs::exists(state_dir()));
}

}  // namespace
}  // namespace tessovar::agent
