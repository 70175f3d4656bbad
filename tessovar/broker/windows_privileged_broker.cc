/*
 * Client and server ends of the Windows privileged broker over TCP. The client loads its key from
 * a file and, for each call, opens a new connection with that key, exchanges one request and turns
 * the response into a result. The server checks its key when constructed, and in serve_forever it
 * listens on a loopback host and runs its loop with the dispatcher, detaching the listener however
 * the loop ends.
 */
#include "tessovar/broker/windows_privileged_broker.h"

#include <memory>

#include "tessovar/core/errors.h"

namespace tessovar::broker {

namespace {
constexpr BrokerPlatform PLATFORM = BrokerPlatform::kWindows;
}  // namespace

bool is_broker_loopback_name(std::string_view host) noexcept {
  return host == "localhost" || host == "::1" || host == "127.0.0.1";
}

WindowsPrivilegedBrokerClient WindowsPrivilegedBrokerClient::from_auth_file(
    const std::string& auth_file, std::string host, int port, double timeout_seconds) {
  WindowsPrivilegedBrokerClient client;
  client.host = std::move(host);
  client.port = port;
  client.authkey = load_broker_authkey(auth_file, PLATFORM);
  client.timeout_seconds = timeout_seconds;
  return client;
}

core::Json WindowsPrivilegedBrokerClient::call(const std::string& method,
                                               const core::Json& params) const {
  const core::Json message = broker_request_message(method, params, PLATFORM);
  core::Json response = exchange_on(LocalConnection::connect_tcp(host, port, authkey), message,
                                    timeout_seconds, PLATFORM);
  return result_from_broker_response(response, PLATFORM);
}

core::PrivilegedDispatcher WindowsPrivilegedBrokerClient::dispatcher() const {
  // The lambda holds its own copy of the client, so the dispatcher stays usable after this client
  // is gone.
  return [client = *this](const std::string& method, const core::Json& params) {
    return client.call(method, params);
  };
}

WindowsPrivilegedBrokerServer::WindowsPrivilegedBrokerServer(std::string host, int port,
                                                             std::string authkey,
                                                             BrokerRequestHandler dispatcher)
    : host_(std::move(host)),
      port_(port),
      authkey_(std::move(authkey)),
      dispatcher_(dispatcher ? std::move(dispatcher)
                             : own_agent_core(std::string(WINDOWS_BROKER_NODE_ID))) {
  require_broker_key(authkey_, PLATFORM);
}

void WindowsPrivilegedBrokerServer::serve_forever() {
  // The constructor does not test the host, so it is tested here before anything binds.
  if (!is_broker_loopback_name(host_)) {
    throw core::InvalidArgument("Windows privileged broker must bind loopback only");
  }
  std::shared_ptr<LocalListener> listener = LocalListener::listen_tcp(host_, port_, authkey_);
  loop_.attach(std::move(listener));
  try {
    loop_.serve(dispatcher_, PLATFORM);
  } catch (...) {
    // The listener is detached on both paths, so a thrown failure does not leave it attached to
    // the loop.
    loop_.detach();
    throw;
  }
  loop_.detach();
}

}  // namespace tessovar::broker
