/*
 * Implements the agent's client for the macOS broker. from_auth_file fills the record with the
 * socket path, the key loaded for macOS and the timeout. Each exchange opens a new keyed
 * Unix-domain connection and passes it to exchange_on. call wraps the method and its params into a
 * request and unwraps the reply's result, and dispatcher turns a copy of the client into a
 * dispatcher function.
 */
#include "tessovar/broker/macos_privileged_broker.h"

namespace tessovar::broker {

namespace {
constexpr BrokerPlatform PLATFORM = BrokerPlatform::kMacOS;
}  // namespace

MacOSPrivilegedBrokerClient MacOSPrivilegedBrokerClient::from_auth_file(
    std::string socket_path, const std::string& auth_file, double timeout_seconds) {
  MacOSPrivilegedBrokerClient client;
  client.socket_path = std::move(socket_path);
  // Key-loading failures propagate as they are, so a record is returned only when a key was
  // loaded.
  client.authkey = load_broker_authkey(auth_file, PLATFORM);
  client.timeout_seconds = timeout_seconds;
  return client;
}

core::Json MacOSPrivilegedBrokerClient::exchange(const core::Json& message) const {
  // The connection is built as a temporary and handed to exchange_on, so every exchange, including
  // each ping, pays for a full key challenge.
  return exchange_on(LocalConnection::connect_unix(socket_path, authkey), message, timeout_seconds,
                     PLATFORM);
}

bool MacOSPrivilegedBrokerClient::ping() const {
  core::Json message = core::Json::object();
  message["protocol"] = BROKER_PROTOCOL;
  message["kind"] = "ping";
  const core::Json reply = exchange(message);
  const auto ok = reply.find("ok");
  const auto status = reply.find("status");
  return ok != reply.end() && *ok == true && status != reply.end() && *status == "ready";
}

core::Json MacOSPrivilegedBrokerClient::call(const std::string& method,
                                             const core::Json& params) const {
  const core::Json message = broker_request_message(method, params, PLATFORM);
  return result_from_broker_response(exchange(message), PLATFORM);
}

core::PrivilegedDispatcher MacOSPrivilegedBrokerClient::dispatcher() const {
  // The lambda holds its own copy of the client, so the dispatcher stays usable after this object
  // is gone.
  return [client = *this](const std::string& method, const core::Json& params) {
    return client.call(method, params);
  };
}

}  // namespace tessovar::broker
