#pragma once

// The agent's runtime: every setting of a running agent in one record, the blocking start-up
// that settles identity, credential and broker and builds the request dispatcher, and the
// coroutine that runs start-up and then the session loop. Both hosts of the agent (the command
// line and the Windows service) build the record and co_spawn run_agent.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tessovar/agent/agent_ws.h"
#include "tessovar/core/agent_core.h"

namespace tessovar::agent {

// DEFAULT_RECONNECT_SECONDS and DEFAULT_HEARTBEAT_SECONDS come with the session (agent_ws.h).
// Read when no enrollment code file is configured.
inline constexpr std::string_view ENROLLMENT_CODE_ENV = "TESSOVAR_ENROLLMENT_CODE";
// Bounds of a loopback TCP broker's port.
inline constexpr std::int64_t MIN_BROKER_PORT = 1024;
inline constexpr std::int64_t MAX_BROKER_PORT = 65535;

// Immutable once built: hosts fill it, validate it and hand a copy to run_agent.
struct AgentRuntimeConfig {
  std::string server_url;  // WebSocket URL of the administration server, used unchanged
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> enrollment_code_file;  // deleted after enrollment
  bool allow_insecure_loopback_enrollment = false;            // http:// to a loopback host
  bool allow_insecure_loopback_transport = false;             // ws:// to a loopback host
  double reconnect_seconds = DEFAULT_RECONNECT_SECONDS;
  double heartbeat_seconds = DEFAULT_HEARTBEAT_SECONDS;
  std::string privileged_broker_host;       // loopback TCP broker (Windows)
  std::int64_t privileged_broker_port = 0;  // 0: none
  std::optional<std::filesystem::path> privileged_broker_auth_file;
  std::optional<std::filesystem::path> privileged_broker_socket;  // Unix broker (macOS)

  // A TCP broker is configured when the host is not empty or the port is not 0.
  bool tcp_broker_configured() const noexcept;
  bool unix_broker_configured() const noexcept { return privileged_broker_socket.has_value(); }

  // Returns this record unchanged, or throws the InvalidArgument of the first rule it breaks:
  // transport URL, intervals, one broker kind only, then the broker's own settings.
  const AgentRuntimeConfig& validate() const;
};

// What start-up produces for the session loop.
struct PreparedAgent {
  core::AgentCore core;
  std::string device_secret;
  std::string private_key;  // never empty after prepare_agent
};

// The blocking start-up: validates the configuration, loads or creates the node identity,
// loads the credential and then enrolls (no secret yet), registers a new key (secret without
// key) or checks the stored key, chooses the privileged broker and builds the dispatcher.
// Performs file and HTTP work; call it off the event loop. Nothing is retried: every failure
// is thrown to the caller.
PreparedAgent prepare_agent(const AgentRuntimeConfig& config);

// Runs prepare_agent on a worker thread, then the session loop, on the caller's executor. Ends
// only by failing (start-up errors and the session loop's start checks) or by cancellation.
// A cancellation that arrives while start-up is working takes effect when that work is done:
// an enrollment under way is never cut off between spending the code and saving the secret.
boost::asio::awaitable<void> run_agent(AgentRuntimeConfig config);

// As above with the transport settings of the sessions (tests shorten the intervals and hand in
// their own TLS context).
boost::asio::awaitable<void> run_agent(AgentRuntimeConfig config, TransportOptions transport);

}  // namespace tessovar::agent
