#include "tessovar/agent/agent_main.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

#include "tessovar/agent/identity.h"
#include "tessovar/core/device_keys.h"
#include "tessovar/core/errors.h"

namespace tessovar::agent {

namespace {

namespace asio = boost::asio;

// The broker endpoint names that the agent accepts, compared as written.
bool is_broker_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "127.0.0.1";
}

}  // namespace

bool AgentRuntimeConfig::tcp_broker_configured() const noexcept {
  return !privileged_broker_host.empty() || privileged_broker_port != 0;
}

const AgentRuntimeConfig& AgentRuntimeConfig::validate() const {
  // Written as negations so that a NaN interval is refused too.
  if (!(reconnect_seconds > 0)) throw core::InvalidArgument("reconnect_seconds must be positive");
  if (!(heartbeat_seconds > 0)) throw core::InvalidArgument("heartbeat_seconds must be positive");
  const bool tcp = tcp_broker_configured();
  const bool unix_socket = unix_broker_configured();
  if (tcp && unix_socket) {
    throw core::InvalidArgument("configure either TCP or Unix privileged broker, not both");
  }
  if (tcp) {
    if (!is_broker_loopback_host(privileged_broker_host)) {
      throw core::InvalidArgument("privileged broker host must be loopback");
    }
    if (privileged_broker_port < MIN_BROKER_PORT || privileged_broker_port > MAX_BROKER_PORT) {
      throw core::InvalidArgument("privileged broker port is invalid");
    }
    if (!privileged_broker_auth_file) {
      throw core::InvalidArgument("privileged broker auth file is required");
    }
  } else if (unix_socket) {
    if (!privileged_broker_socket->is_absolute()) {
      throw core::InvalidArgument("privileged broker socket path must be absolute");
    }
    if (!privileged_broker_auth_file) {
      throw core::InvalidArgument("privileged broker auth file is required");
    }
  } else if (privileged_broker_auth_file) {
    throw core::InvalidArgument(
        "privileged broker endpoint is required when auth file is configured");
  }
  return *this;
}

PreparedAgent prepare_agent(const AgentRuntimeConfig& config) {
  config.validate();
  const std::string node_id = load_or_create_node_id(config.state_dir);
  std::string device_secret = load_device_secret(config.state_dir, node_id);
  std::string private_key = load_device_private_key(config.state_dir, node_id);
  if (device_secret.empty() || private_key.empty()) {
    throw core::RuntimeError("enrollment is not available in this build yet");
  }
  // A damaged key stops start-up here, before any connection is attempted.
  static_cast<void>(core::public_key_from_private(private_key));
  return PreparedAgent{core::AgentCore(node_id), std::move(device_secret), std::move(private_key)};
}

asio::awaitable<void> run_agent(AgentRuntimeConfig config) {
  // Start-up blocks on files and HTTP, so it runs on a thread of its own while this coroutine
  // waits. The wait ends only when start-up has finished, also after a cancellation.
  asio::thread_pool startup_thread(1);
  // (The result travels as an optional: Asio needs a default-constructible value.)
  std::optional<PreparedAgent> prepared = co_await asio::co_spawn(
      startup_thread,
      [&config]() -> asio::awaitable<std::optional<PreparedAgent>> {
        co_return prepare_agent(config);
      },
      asio::use_awaitable);
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  static_cast<void>(prepared);
  throw core::RuntimeError("the session loop is not available in this build yet");
}

}  // namespace tessovar::agent
