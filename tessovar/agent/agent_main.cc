#include "tessovar/agent/agent_main.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/crypto.h>

#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "tessovar/agent/device_auth.h"
#include "tessovar/agent/identity.h"
#include "tessovar/broker/macos_privileged_broker.h"
#include "tessovar/broker/windows_privileged_broker.h"
#include "tessovar/core/device_keys.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/platform.h"

namespace tessovar::agent {

namespace {

namespace asio = boost::asio;

struct Credential {
  std::string device_secret;
  std::string private_key;
};

// Wipes a text that held a secret before its memory is released.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  ~WipeOnExit() { OPENSSL_cleanse(text_.data(), text_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& text_;
};

// First start: spends the one-time code for a device secret and saves it with a new key.
// The server has spent the code once enroll_device returns, so the credential is saved before
// anything else can fail; the code file goes last.
Credential enroll(const AgentRuntimeConfig& config, const std::string& node_id) {
  std::string code = read_optional_secret(config.enrollment_code_file, ENROLLMENT_CODE_ENV);
  const WipeOnExit wipe_code(code);
  if (code.empty()) {
    throw core::RuntimeError("device is not enrolled; provide a one-time enrollment code");
  }
  core::DeviceKeyPair keys = core::generate_device_keypair();
  std::string device_secret = enroll_device(config.server_url, node_id, code, keys.public_key,
                                            config.allow_insecure_loopback_enrollment);
  save_device_secret(config.state_dir, node_id, device_secret, keys.private_key);
  if (config.enrollment_code_file) {
    // A code from the environment cannot be cleared; a missing file is already gone.
    std::error_code error;
    std::filesystem::remove(*config.enrollment_code_file, error);
    if (error) core::throw_os_error(error.value(), config.enrollment_code_file->string());
  }
  return Credential{std::move(device_secret), std::move(keys.private_key)};
}

// A device enrolled without a key registers a new one; the credential is rewritten only
// after the server has confirmed it.
std::string register_new_key(const AgentRuntimeConfig& config, const std::string& node_id,
                             const std::string& device_secret) {
  core::DeviceKeyPair keys = core::generate_device_keypair();
  register_device_key(config.server_url, node_id, device_secret, keys.public_key,
                      config.allow_insecure_loopback_enrollment);
  save_device_secret(config.state_dir, node_id, device_secret, keys.private_key);
  return std::move(keys.private_key);
}

// The privileged dispatcher and the privilege modes handed to AgentCore.
struct BrokerChoice {
  core::PrivilegedDispatcher dispatcher;  // empty: root requests run in the agent
  std::vector<std::string> modes;         // empty: the dispatcher's own rules decide
};

// Made once per start: a macOS broker that is not ready now is not looked for again.
BrokerChoice choose_broker(const AgentRuntimeConfig& config) {
  const core::Platform& host = core::platform();
  const auto& auth_file = config.privileged_broker_auth_file;
  if (host.platform_class() == core::PlatformClass::kWindows && auth_file) {
    // Never pinged: used whenever it can be built. Key file errors end start-up.
    const auto client = broker::WindowsPrivilegedBrokerClient::from_auth_file(
        auth_file->string(), config.privileged_broker_host,
        static_cast<int>(config.privileged_broker_port));
    return BrokerChoice{client.dispatcher(), {"user", "root"}};
  }
  if (host.system_name() == "Darwin" && config.privileged_broker_socket && auth_file) {
    const auto client = broker::MacOSPrivilegedBrokerClient::from_auth_file(
        config.privileged_broker_socket->string(), auth_file->string());
    bool ready = false;
    try {
      ready = client.ping();
    } catch (const core::OsError&) {
      // Not running, not reachable for this account, or too slow: no broker this time.
    } catch (const core::InvalidArgument&) {
    }
    if (ready) return BrokerChoice{client.dispatcher(), {"user", "root"}};
    return BrokerChoice{{}, {"user"}};
  }
  return BrokerChoice{};
}

}  // namespace

bool AgentRuntimeConfig::tcp_broker_configured() const noexcept {
  return !privileged_broker_host.empty() || privileged_broker_port != 0;
}

const AgentRuntimeConfig& AgentRuntimeConfig::validate() const {
  // Only the transport permission counts here; the enrollment permission is for HTTPS alone.
  validate_agent_transport_url(server_url, allow_insecure_loopback_transport);
  // Written as negations so that a NaN interval is refused too.
  if (!(reconnect_seconds > 0)) throw core::InvalidArgument("reconnect_seconds must be positive");
  if (!(heartbeat_seconds > 0)) throw core::InvalidArgument("heartbeat_seconds must be positive");
  const bool tcp = tcp_broker_configured();
  const bool unix_socket = unix_broker_configured();
  if (tcp && unix_socket) {
    throw core::InvalidArgument("configure either TCP or Unix privileged broker, not both");
  }
  if (tcp) {
    if (!broker::is_broker_loopback_name(privileged_broker_host)) {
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
  if (device_secret.empty()) {
    const Credential credential = enroll(config, node_id);
    device_secret = credential.device_secret;
    private_key = credential.private_key;
  } else if (private_key.empty()) {
    private_key = register_new_key(config, node_id, device_secret);
  } else {
    // A damaged key stops start-up here, before any connection is attempted.
    static_cast<void>(core::public_key_from_private(private_key));
  }
  BrokerChoice broker_choice = choose_broker(config);
  return PreparedAgent{core::AgentCore(node_id, {}, std::move(broker_choice.dispatcher),
                                       std::move(broker_choice.modes)),
                       std::move(device_secret), std::move(private_key)};
}

asio::awaitable<void> run_agent(AgentRuntimeConfig config) {
  co_await run_agent(std::move(config), TransportOptions{});
}

asio::awaitable<void> run_agent(AgentRuntimeConfig config, TransportOptions transport) {
  // Start-up blocks on files and HTTP, so it runs on a thread of its own while this coroutine
  // waits. The wait ends only when start-up has finished, also after a cancellation.
  std::optional<PreparedAgent> prepared;
  {
    asio::thread_pool startup_thread(1);
    // (The result travels as an optional: Asio needs a default-constructible value.)
    prepared = co_await asio::co_spawn(
        startup_thread,
        [&config]() -> asio::awaitable<std::optional<PreparedAgent>> {
          co_return prepare_agent(config);
        },
        asio::use_awaitable);
  }
  const WipeOnExit wipe_secret(prepared->device_secret);
  const WipeOnExit wipe_key(prepared->private_key);
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  auto core = std::make_shared<const core::AgentCore>(std::move(prepared->core));
  co_await run_agent_forever(std::move(core), config.server_url, prepared->device_secret,
                             prepared->private_key, config.reconnect_seconds,
                             config.heartbeat_seconds, config.allow_insecure_loopback_transport,
                             std::move(transport));
}

}  // namespace tessovar::agent
