#pragma once

// The command line of `tessovar-agent`: options whose defaults come from environment variables,
// the configuration built from them, and the program's whole run (exit statuses 0, 1 and 2;
// SIGINT and SIGTERM stop the agent).

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "tessovar/agent/agent_main.h"

namespace tessovar::agent {

inline constexpr std::string_view AGENT_PROGRAM_NAME = "tessovar-agent";

// Exit statuses of the program.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILURE_STATUS = 1;
inline constexpr int EXIT_USAGE = 2;

// The option values after environment defaults, before they become a configuration.
struct AgentOptions {
  std::string server;  // empty when neither --server nor TESSOVAR_SERVER_URL gave one
  std::filesystem::path state_dir;
  std::string enrollment_code_file;  // empty: none
  bool allow_insecure_loopback_enrollment = false;
  bool allow_insecure_loopback_transport = false;
  double reconnect_seconds = DEFAULT_RECONNECT_SECONDS;
  double heartbeat_seconds = DEFAULT_HEARTBEAT_SECONDS;
  std::string privileged_broker_host;
  std::int64_t privileged_broker_port = 0;
  std::string privileged_broker_auth_file;  // empty: none
  std::string privileged_broker_socket;     // empty: none
};

// Reads the command line: the options, or the status that ends the program at once (help and
// "--version" print to `out` and give 0; a usage error prints to `err` and gives 2). Reads the
// environment before anything else and throws core::InvalidArgument for a
// TESSOVAR_PRIVILEGED_BROKER_PORT that is not an integer, whatever the arguments are.
struct ParsedCommandLine {
  std::optional<AgentOptions> options;
  int exit_status = EXIT_OK;
};
ParsedCommandLine parse_agent_command_line(int argc, const char* const* argv, std::ostream& out,
                                           std::ostream& err);

// The validated configuration. Throws core::InvalidArgument "TESSOVAR_SERVER_URL or --server is
// required" for an empty server value, then whatever validation refuses.
AgentRuntimeConfig config_from_args(const AgentOptions& options);

// The whole program: parse, build the configuration, run the agent on a fresh event loop until
// it fails or a signal stops it. Returns the exit status. On SIGINT or SIGTERM the agent's task
// is cancelled, everything is torn down, and the process then ends by that same signal (as
// shells and service managers expect of an interrupted program).
int agent_main(int argc, const char* const* argv);

}  // namespace tessovar::agent
