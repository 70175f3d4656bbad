/*
 * Tests parse_agent_command_line and config_from_args. Each test sets or clears environment
 * variables through ScopedEnv, builds an argv with the program name in front, and checks three
 * things: the parsed AgentOptions, the exit status, and the text written to out and err.
 * Environment values act as defaults and options override them. Malformed input ends in EXIT_USAGE
 * with the usage text on err. --version and --help end with EXIT_OK and produce no options.
 * config_from_args then turns options into an AgentRuntimeConfig and rejects invalid ones with
 * InvalidArgument.
 */
#include "tessovar/agent/agent_cli.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/env_fixtures.h"
#include "tessovar/agent/identity.h"
#include "tessovar/core/errors.h"

namespace tessovar::agent {
namespace {

using testing::ScopedEnv;

// Every environment variable of the command line, unset for the length of a test.
class AgentCommandLineTest : public ::testing::Test {
 protected:
  // Every variable the parser reads is cleared through env_, so the host's environment cannot leak
  // into the defaults checked below.
  AgentCommandLineTest() {
    for (const char* name :
         {"TESSOVAR_SERVER_URL", "TESSOVAR_STATE_DIR", "TESSOVAR_ENROLLMENT_CODE_FILE",
          "TESSOVAR_DEV_ALLOW_INSECURE_AGENT_ENROLLMENT",
          "TESSOVAR_DEV_ALLOW_INSECURE_AGENT_TRANSPORT", "TESSOVAR_PRIVILEGED_BROKER_HOST",
          "TESSOVAR_PRIVILEGED_BROKER_PORT", "TESSOVAR_PRIVILEGED_BROKER_AUTH_FILE",
          "TESSOVAR_PRIVILEGED_BROKER_SOCKET"}) {
      env_.set(name, std::nullopt);
    }
  }

  // One parse outcome together with everything the parser wrote to each stream.
  struct Result {
    ParsedCommandLine parsed;
    std::string out;
    std::string err;
  };

  static Result parse(std::vector<std::string> args) {
    // The parser treats argv[0] as the program name, so the test arguments start at argv[1].
    args.insert(args.begin(), "tessovar-agent");
    std::vector<const char*> argv;
    // These pointers point into args, which outlives the parse call because it lives until the end
    // of this function.
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::ostringstream out;
    std::ostringstream err;
    Result result;
    result.parsed = parse_agent_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
  }

  static AgentOptions options_of(std::vector<std::string> args) {
    Result result = parse(std::move(args));
    // options_of expects a successful parse. On failure it reports err and returns default
    // options, so the field checks that follow fail visibly instead of crashing.
    EXPECT_TRUE(result.parsed.options) << result.err;
    return result.parsed.options.value_or(AgentOptions{});
  }

  ScopedEnv env_;
};

TEST_F(AgentCommandLineTest, DefaultsWithoutEnvironment) {
  const AgentOptions options = options_of({});
  EXPECT_EQ(options.server, "");
  EXPECT_EQ(options.state_dir, default_state_dir());
  EXPECT_EQ(options.enrollment_code_file, "");
  EXPECT_FALSE(options.allow_insecure_loopback_enrollment);
  EXPECT_FALSE(options.allow_insecure_loopback_transport);
  // The reconnect default of 3.0 and the heartbeat default of 20.0 have no environment variable
  // and only change through options.
  EXPECT_EQ(options.reconnect_seconds, 3.0);
  EXPECT_EQ(options.heartbeat_seconds, 20.0);
  EXPECT_EQ(options.privileged_broker_host, "");
  EXPECT_EQ(options.privileged_broker_port, 0);
  EXPECT_EQ(options.privileged_broker_auth_file, "");
  EXPECT_EQ(options.privileged_broker_socket, "");
}

TEST_F(AgentCommandLineTest, EnvironmentGivesDefaultsAndOptionsWin) {
  // Two values show how environment text is read. The port " 18766 " with surrounding spaces still
  // gives 18766, and "~/not-expanded" is kept literally with no tilde expansion.
  env_.set("TESSOVAR_SERVER_URL", "wss://env.example/agent")
      .set("TESSOVAR_STATE_DIR", "~/not-expanded")
      .set("TESSOVAR_ENROLLMENT_CODE_FILE", "/etc/code")
      .set("TESSOVAR_PRIVILEGED_BROKER_HOST", "127.0.0.1")
      .set("TESSOVAR_PRIVILEGED_BROKER_PORT", " 18766 ")
      .set("TESSOVAR_PRIVILEGED_BROKER_AUTH_FILE", "/etc/key")
      .set("TESSOVAR_PRIVILEGED_BROKER_SOCKET", "/run/broker.sock");
  AgentOptions options = options_of({});
  EXPECT_EQ(options.server, "wss://env.example/agent");
  EXPECT_EQ(options.state_dir, "~/not-expanded");
  EXPECT_EQ(options.enrollment_code_file, "/etc/code");
  EXPECT_EQ(options.privileged_broker_host, "127.0.0.1");
  EXPECT_EQ(options.privileged_broker_port, 18766);
  EXPECT_EQ(options.privileged_broker_auth_file, "/etc/key");
  EXPECT_EQ(options.privileged_broker_socket, "/run/broker.sock");

  // Several rules show up here. Option values are not trimmed: the server keeps its spaces. An
  // empty --enrollment-code-file or --privileged-broker-socket overrides the environment's value
  // with empty. The "=value" form works, and "1e1" is read as 10.0.
  options = options_of({"--server", " wss://cli.example ", "--state-dir", "/srv/state",
                        "--enrollment-code-file", "", "--privileged-broker-host", "::1",
                        "--privileged-broker-port", "2000", "--privileged-broker-auth-file", "/k",
                        "--privileged-broker-socket", "", "--reconnect-seconds", "0.25",
                        "--heartbeat-seconds=1e1"});
  EXPECT_EQ(options.server, " wss://cli.example ");
  EXPECT_EQ(options.state_dir, "/srv/state");
  EXPECT_EQ(options.enrollment_code_file, "");
  EXPECT_EQ(options.privileged_broker_host, "::1");
  EXPECT_EQ(options.privileged_broker_port, 2000);
  EXPECT_EQ(options.privileged_broker_auth_file, "/k");
  EXPECT_EQ(options.privileged_broker_socket, "");
  EXPECT_EQ(options.reconnect_seconds, 0.25);
  EXPECT_EQ(options.heartbeat_seconds, 10.0);
}

TEST_F(AgentCommandLineTest, EmptyStateDirEnvironmentMeansWorkingDirectory) {
  // An empty variable gives an empty path, not default_state_dir(), so relative state paths
  // resolve against the working directory.
  env_.set("TESSOVAR_STATE_DIR", "");
  EXPECT_EQ(options_of({}).state_dir, std::filesystem::path());
}

TEST_F(AgentCommandLineTest, EmptyPortEnvironmentIsZero) {
  // Only an exactly empty value counts as unset. A single space is rejected in the next test.
  env_.set("TESSOVAR_PRIVILEGED_BROKER_PORT", "");
  EXPECT_EQ(options_of({}).privileged_broker_port, 0);
}

TEST_F(AgentCommandLineTest, PortEnvironmentThatIsNotAnIntegerFailsBeforeAnyOption) {
  // The rejected values are letters, trailing garbage, a hex prefix, whitespace only, a fraction,
  // and a value beyond 64 bits.
  for (const char* value : {"abc", "80x", "0x50", " ", "1.5", "99999999999999999999"}) {
    env_.set("TESSOVAR_PRIVILEGED_BROKER_PORT", value);
    try {
      // The error is thrown out of parse even with --version, which would otherwise end with
      // EXIT_OK. So the environment is read before any option is handled, and it throws instead of
      // returning a usage status.
      parse({"--version"});
      ADD_FAILURE() << "accepted " << value;
    } catch (const core::InvalidArgument& error) {
      EXPECT_STREQ(error.what(), "TESSOVAR_PRIVILEGED_BROKER_PORT must be an integer");
    }
  }
}

TEST_F(AgentCommandLineTest, OnlyTheExactTextOneSwitchesAPermissionOn) {
  struct Case {
    const char* value;
    bool on;
  };
  // Only the exact text "1" turns a permission on. "true", "yes", a leading space and the empty
  // string all leave it off.
  for (const Case& c : {Case{"1", true}, Case{"true", false}, Case{"yes", false}, Case{" 1", false},
                        Case{"", false}}) {
    // A fresh ScopedEnv for each case. Both permission variables take the same value, so one loop
    // covers both.
    ScopedEnv env;
    env.set("TESSOVAR_DEV_ALLOW_INSECURE_AGENT_ENROLLMENT", c.value)
        .set("TESSOVAR_DEV_ALLOW_INSECURE_AGENT_TRANSPORT", c.value);
    const AgentOptions options = options_of({});
    EXPECT_EQ(options.allow_insecure_loopback_enrollment, c.on) << c.value;
    EXPECT_EQ(options.allow_insecure_loopback_transport, c.on) << c.value;
  }
}

TEST_F(AgentCommandLineTest, FlagsSwitchOnAndCannotSwitchOff) {
  AgentOptions options =
      options_of({"--allow-insecure-loopback-enrollment", "--allow-insecure-loopback-transport"});
  EXPECT_TRUE(options.allow_insecure_loopback_enrollment);
  EXPECT_TRUE(options.allow_insecure_loopback_transport);

  env_.set("TESSOVAR_DEV_ALLOW_INSECURE_AGENT_TRANSPORT", "1");
  EXPECT_TRUE(options_of({}).allow_insecure_loopback_transport);
  // The flags take no value, so "=false" is a usage error. A permission switched on by the
  // environment cannot be switched off from the command line.
  const Result off = parse({"--allow-insecure-loopback-transport=false"});
  EXPECT_FALSE(off.parsed.options);
  EXPECT_EQ(off.parsed.exit_status, EXIT_USAGE);
}

TEST_F(AgentCommandLineTest, VersionAndHelpEndWithStatusZero) {
  Result version = parse({"--version"});
  EXPECT_FALSE(version.parsed.options);
  EXPECT_EQ(version.parsed.exit_status, EXIT_OK);
  // The version line must match exactly, including the trailing newline.
  EXPECT_EQ(version.out, "tessovar-agent 0.2.2\n");
  EXPECT_EQ(version.err, "");

  for (const char* help : {"-h", "--help"}) {
    Result result = parse({help});
    EXPECT_FALSE(result.parsed.options);
    EXPECT_EQ(result.parsed.exit_status, EXIT_OK);
    // Help goes to out with status zero, unlike usage errors, which go to err.
    EXPECT_NE(result.out.find("--privileged-broker-socket"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("--allow-insecure-loopback-enrollment"), std::string::npos);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(AgentCommandLineTest, MalformedCommandLinesAreUsageErrors) {
  // One case per kind of malformed input: a positional argument, an unknown option, an
  // abbreviation, non-numeric, hex or empty seconds, a non-integer or overflowing port, and an
  // option missing its value.
  const std::vector<std::vector<std::string>> cases = {
      {"stray"},
      {"--unknown"},
      {"--serv", "wss://x"},  // no abbreviations
      {"--reconnect-seconds", "soon"},
      {"--reconnect-seconds", "0x10"},
      {"--heartbeat-seconds", ""},
      {"--privileged-broker-port", "eighty"},
      {"--privileged-broker-port", "1.5"},
      {"--privileged-broker-port", "99999999999999999999"},
      {"--server"},
  };
  for (const auto& args : cases) {
    const Result result = parse(args);
    EXPECT_FALSE(result.parsed.options) << args[0];
    EXPECT_EQ(result.parsed.exit_status, EXIT_USAGE) << args[0];
    // Every usage error prints the usage text to err and nothing to out.
    EXPECT_NE(result.err.find("Usage:"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(AgentCommandLineTest, ConfigFromArgs) {
  AgentOptions options;
  options.server = "";
  // config_from_args rejects an empty server, and its message names both the variable and the
  // option.
  try {
    config_from_args(options);
    ADD_FAILURE() << "accepted an empty server";
  } catch (const core::InvalidArgument& error) {
    EXPECT_STREQ(error.what(), "TESSOVAR_SERVER_URL or --server is required");
  }

  options.server = "wss://server.example:8443/agent?x=1";
  options.state_dir = "/srv/state";
  options.enrollment_code_file = "/etc/code";
  options.reconnect_seconds = 0.5;
  options.heartbeat_seconds = 7;
  options.privileged_broker_socket = "/run/broker.sock";
  options.privileged_broker_auth_file = "/etc/key";
  // A Unix socket with no host or port leaves tcp_broker_configured() false.
  const AgentRuntimeConfig config = config_from_args(options);
  EXPECT_EQ(config.server_url, options.server);
  EXPECT_EQ(config.state_dir, "/srv/state");
  EXPECT_EQ(config.enrollment_code_file, std::filesystem::path("/etc/code"));
  EXPECT_EQ(config.reconnect_seconds, 0.5);
  EXPECT_EQ(config.heartbeat_seconds, 7.0);
  EXPECT_EQ(config.privileged_broker_socket, std::filesystem::path("/run/broker.sock"));
  EXPECT_EQ(config.privileged_broker_auth_file, std::filesystem::path("/etc/key"));
  EXPECT_FALSE(config.tcp_broker_configured());

  // Empty paths in the options become absent optionals in the config, not empty paths.
  options.privileged_broker_socket.clear();
  options.privileged_broker_auth_file.clear();
  options.enrollment_code_file.clear();
  const AgentRuntimeConfig bare = config_from_args(options);
  EXPECT_FALSE(bare.enrollment_code_file);
  EXPECT_FALSE(bare.privileged_broker_socket);
  EXPECT_FALSE(bare.privileged_broker_auth_file);

  // config_from_args also applies the interval rules, so a non-positive reconnect time is rejected
  // here with validate's message.
  options.reconnect_seconds = 0;
  try {
    config_from_args(options);
    ADD_FAILURE() << "accepted reconnect_seconds 0";
  } catch (const core::InvalidArgument& error) {
    EXPECT_STREQ(error.what(), "reconnect_seconds must be positive");
  }
}

}  // namespace
}  // namespace tessovar::agent
